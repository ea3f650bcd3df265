/*
 * Holds the one process-wide Timing, which tests shorten before use.
 */
#include "timing.h"

namespace ostrel {

Timing& timing()
{
    static Timing value;
    return value;
}

} // namespace ostrel
