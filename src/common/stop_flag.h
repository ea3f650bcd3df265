#pragma once

#include <atomic>

namespace ostrel {

/**
 * Asks long work on the worker thread (an unpacking, a removal of many files) to stop at its next
 * step, so that releasing the plug-in never waits for it. Set on any thread; null where nothing
 * may stop the work.
 */
using StopFlag = std::atomic<bool>;

inline bool isStopped(const StopFlag* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace ostrel
