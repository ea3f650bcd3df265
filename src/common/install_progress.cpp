/*
 * Tracks an installation's phase and figures and turns them into a user sentence and periodic log
 * lines. begin() resets every figure for a new phase. downloaded() and unpacked() record progress
 * from the working thread, and downloaded() also folds half-second rate samples into an
 * exponential average. text() reads only the atomics, from any thread. The sampling and logging
 * state is touched by the writer alone.
 */
#include "install_progress.h"

#include <chrono>
#include <cmath>

#include <QDebug>
#include <QLocale>

#include "space_budget.h"

namespace {

constexpr qint64 kSampleMs = 500; //< The rate is measured over steps of this length...
constexpr double kSmoothing = 0.2; //< ...and each step weighs this much: about 2.5 s in all.
constexpr qint64 kSteadyAfterMs = 5000; //< A time left is told only after so long...
constexpr double kSteadyChange = 0.15; //< ...and while one step changes the rate by less.
constexpr qint64 kLogEveryMs = 30000;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString megabytes(qint64 bytes)
{
    return QLocale(QLocale::English).toString(bytes / ostrel::kMegabyte);
}

QString whole(qint64 count)
{
    return QLocale(QLocale::English).toString(count);
}

int percent(qint64 done, qint64 total)
{
    // Clamped to 0–100, and 0 when the total is zero or unknown; for example 60 of 133 gives 45.
    return total > 0 ? static_cast<int>(qBound(qint64(0), done * 100 / total, qint64(100))) : 0;
}

} // namespace

void InstallProgress::begin(Phase phase)
{
    m_done = 0;
    m_total = -1;
    m_rateBytesPerSecond = 0;
    m_rateSteady = false;
    m_sampleMs = 0;
    m_sampleBytes = 0;
    m_firstSampleMs = 0;
    m_smoothedRate = 0;
    m_loggedTenths = 0;
    // Starts the 30 s clock now, so the first line for an unknown total comes 30 s into the phase.
    m_loggedMs = nowMs();
    m_phase = static_cast<int>(phase);
}

void InstallProgress::downloaded(qint64 bytes, qint64 total)
{
    m_done = bytes;
    m_total = total;
    const qint64 now = nowMs();
    if (m_sampleMs == 0)
    {
        // The first call only sets the baseline; no rate exists until a full step has passed.
        m_sampleMs = m_firstSampleMs = now;
        m_sampleBytes = bytes;
    }
    else if (now - m_sampleMs >= kSampleMs)
    {
        // For example 1,048,576 bytes over 500 ms gives 2,097,152 bytes per second.
        const double rate = static_cast<double>(bytes - m_sampleBytes) * 1000 / (now - m_sampleMs);
        const double before = m_smoothedRate;
        // The first measured step stands alone; later ones weigh 0.2, so 2,000,000 before and
        // 3,000,000 measured gives 2,200,000.
        m_smoothedRate = before == 0 ? rate : kSmoothing * rate + (1 - kSmoothing) * before;
        m_rateBytesPerSecond = static_cast<qint64>(m_smoothedRate);
        // That example changes the rate by 10 %, within the 15 %, so it counts as steady once 5 s
        // have passed since the first sample.
        m_rateSteady = now - m_firstSampleMs >= kSteadyAfterMs && before > 0
            && std::abs(m_smoothedRate - before) <= kSteadyChange * before;
        m_sampleMs = now;
        m_sampleBytes = bytes;
    }
    logStep(bytes, total, "downloaded");
}

void InstallProgress::unpacked(qint64 files, qint64 total)
{
    m_done = files;
    m_total = total;
    logStep(files, total, "unpacked");
}

void InstallProgress::logStep(qint64 done, qint64 total, const char* what)
{
    const qint64 now = nowMs();
    // Tenths reset to 0 in begin(), so a line comes at each new tenth (10 %, 20 %…) and never at 0
    // %.
    const int tenths = total > 0 ? percent(done, total) / 10 : 0;
    if (total > 0 ? tenths <= m_loggedTenths : now - m_loggedMs < kLogEveryMs)
        return;
    m_loggedTenths = tenths;
    m_loggedMs = now;
    qInfo().noquote() << "[Ostrel] Agent" << what << (total > 0
        ? QString("%1 % (%2 of %3)").arg(percent(done, total)).arg(done).arg(total)
        : QString("%1 so far").arg(done));
}

QString InstallProgress::text() const
{
    // Each atomic is loaded once, so the sentence uses one value of each throughout.
    const qint64 done = m_done;
    const qint64 total = m_total;
    switch (phase())
    {
        case Phase::None:
            return {};
        case Phase::Downloading:
        {
            if (total <= 0)
                return QString("The Ostrel agent is being downloaded (%1 MB so far).")
                    .arg(megabytes(done));
            QString figures = QString("%1 of %2 MB").arg(megabytes(done), megabytes(total));
            const qint64 rate = m_rateBytesPerSecond;
            if (rate > 0)
            {
                figures += QString(", %1 MB/s").arg(static_cast<double>(rate) / ostrel::kMegabyte,
                    0, 'f', 1);
                if (m_rateSteady)
                    figures += QString(", about %1 s left").arg(whole((total - done) / rate + 1));
            }
            return QString("The Ostrel agent is being downloaded: %1 % (%2).")
                .arg(percent(done, total)).arg(figures);
        }
        case Phase::Unpacking:
            if (total <= 0)
                return "The Ostrel agent is being unpacked.";
            return QString("The Ostrel agent is being unpacked: %1 % (%2 of %3 files).")
                .arg(percent(done, total)).arg(whole(done), whole(total));
        case Phase::Starting:
            return "The Ostrel agent is being started.";
    }
    // Reached only for a phase value outside the enum.
    return {};
}
