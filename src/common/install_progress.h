#pragma once

#include <atomic>

#include <QString>

/**
 * How far an installation is, for the owner: the phase (downloading, unpacking, starting) and
 * where known how much of it is done, with the download's rate smoothed over several seconds
 * and the time left once that rate is steady. Written by the thread that does the work (the
 * transfer's, the worker's); read by host threads at any moment, lock-free (every figure is an
 * atomic), so that asking never waits for the work. It also writes one line to the plug-in's
 * log per tenth of the way, or per 30 s where no total is known.
 */
class InstallProgress
{
public:
    /** What an installation is doing. */
    enum class Phase: int
    {
        None = 0, //< Nothing runs.
        Downloading = 1, //< The package comes from the download server.
        Unpacking = 2, //< Its files are written.
        Starting = 3, //< The new agent starts and settles.
    };

    /** Any thread. A new phase; figures start again from nothing. */
    void begin(Phase phase);
    /** The downloading thread: bytes of the package on the disk so far, of total (-1: not known
     * yet). */
    void downloaded(qint64 bytes, qint64 total);
    /** The unpacking thread: files written so far, of total. */
    void unpacked(qint64 files, qint64 total);

    Phase phase() const { return static_cast<Phase>(m_phase.load()); }
    /**
     * Any thread. The owner's sentence for the phase, for example "The Ostrel agent is being
     * downloaded: 45 % (60 of 133 MB, 2.1 MB/s, about 35 s left)."; empty when nothing runs.
     */
    QString text() const;

private:
    void logStep(qint64 done, qint64 total, const char* what);

    std::atomic<int> m_phase{0};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{-1};
    std::atomic<qint64> m_rateBytesPerSecond{0};
    std::atomic<bool> m_rateSteady{false};
    // The writing thread's own.
    qint64 m_sampleMs = 0;
    qint64 m_sampleBytes = 0;
    qint64 m_firstSampleMs = 0;
    double m_smoothedRate = 0;
    int m_loggedTenths = 0;
    qint64 m_loggedMs = 0;
};
