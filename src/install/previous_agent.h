#pragma once

#include <QByteArray>
#include <QString>

#include <common/stop_flag.h>

/**
 * The agent that was installed before an update, kept as ".ostrel-agent-previous" until the
 * updated one has proven itself, so that an update that cannot run is rolled back to the agent
 * that worked; and the records of the packages involved, in the plug-in's state folder: the one
 * whose agent is on trial, and the last one whose agent failed (SHA-256, hexadecimal), which is
 * not installed again on its own. A first install has no previous agent and no trial.
 *
 * Every step is a checked rename followed by a flush of the plug-in folder, and recover() finds
 * where a crash left a rollback and finishes it: exactly one whole agent is installed, and the
 * previous one is kept only while an updated one is on trial. Not thread-safe; the agent
 * handler's thread.
 */
class PreviousAgent
{
public:
    explicit PreviousAgent(const QString& baseDir, const ostrel::StopFlag* stop = nullptr);

    /** Whether an updated agent is on trial: a previous one is kept. */
    bool isKept() const;

    /** Records the package whose agent goes in next, to be on trial once it has. */
    bool recordTrial(const QByteArray& packageHash);
    /**
     * After an update moved in: the folder set aside at aside becomes the previous agent, unless
     * one is kept already (then the one set aside was on trial itself, and goes).
     */
    void keepAside(const QString& aside);

    /** The agent on trial has proven itself: the previous one and the trial's record go. */
    bool accept();

    /**
     * The agent on trial failed (it must not be running): its package is recorded as failed,
     * it is set aside, the previous agent moves back, and the failed one goes. True when the
     * previous agent is in place; error receives why not.
     */
    bool rollBack(QString* error);

    /** At start: finishes a rollback that a crash interrupted, and drops stale records. */
    void recover();

    /** The package whose agent failed last, and the one on trial; empty where there is none. */
    QByteArray failedPackage() const;
    QByteArray trialPackage() const;
    /** The failed package is to be tried again (the owner asked for it). */
    void forgetFailed();

    /** A package's SHA-256 in hexadecimal, read a MiB at a time; empty where it cannot be read. */
    static QByteArray hashOf(const QString& packagePath);

private:
    bool rename(const QString& from, const QString& to, QString* error) const;
    void removeFailed() const;

    const QString m_base;
    const ostrel::StopFlag* const m_stop;
    const QString m_installed;
    const QString m_previous;
    const QString m_failed;
    const QString m_state;
};
