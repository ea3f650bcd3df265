#pragma once

#include <QString>

/**
 * The claim of one process of the media server to supervise the agent of a plug-in folder: an
 * exclusive lock (flock on Linux, LockFileEx on Windows) on "supervisor.lock" in the folder's
 * own state folder (ostrel::layout::kStateFolder), held for as long as the object holds it and
 * let go when it goes or the process ends, however it ends. Only the holder starts, ends or
 * sweeps agents of the folder; another process that finds it held leaves them alone. The folder
 * and the file are never opened through a link, and no child inherits the lock. Never waits.
 */
class SupervisorLock
{
public:
    static constexpr const char* kFileName = "supervisor.lock";

    /** baseDir: the plug-in folder whose agent is supervised. */
    explicit SupervisorLock(const QString& baseDir): m_baseDir(baseDir) {}
    ~SupervisorLock() { release(); }
    SupervisorLock(const SupervisorLock&) = delete;
    SupervisorLock& operator=(const SupervisorLock&) = delete;

    /** Takes the lock where nobody holds it; true while this object holds it. */
    bool tryAcquire();
    bool isHeld() const { return m_file != -1; }

private:
    void release();

    const QString m_baseDir;
    qintptr m_file = -1; //< Open (and locked) while held.
};
