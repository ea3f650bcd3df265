#include "staged_install.h"

#include <QDebug>

#include <common/files.h>

#include "extract_package.h"
#include "file_system.h"
#include "install_layout.h"
#include "previous_agent.h"

namespace {

QString in(const QString& base, const char* name)
{
    return base + "/" + name;
}

} // namespace

StagedInstall::StagedInstall(const QString& baseDir, Rename rename,
    const ostrel::StopFlag* stop):
    m_rename(rename ? std::move(rename) : Rename(&ostrel::install::renamePath)),
    m_stop(stop),
    m_base(baseDir),
    m_installed(in(baseDir, ostrel::layout::kAgentFolder)),
    m_staging(in(baseDir, ostrel::layout::kStagingFolder)),
    m_pending(in(baseDir, ostrel::layout::kPendingFolder)),
    m_aside(in(baseDir, ostrel::layout::kAsideFolder))
{
}

int StagedInstall::failure(int code, const QString& reason, std::string* detail) const
{
    qWarning() << "[Ostrel] Installing the agent failed:" << reason;
    if (detail)
        *detail = reason.toUtf8().toStdString();
    return code;
}

void StagedInstall::removeLeftover(const QString& path) const
{
    if (!ostrel::removePath(path, m_stop))
    {
        qWarning() << "[Ostrel] The folder" << path
                   << "could not be removed yet and goes at the next start";
    }
}

bool StagedInstall::rename(const QString& from, const QString& to, QString* error) const
{
    // A rename that the disk forgets after a power cut is no rename: flush what holds them.
    return m_rename(from, to, error) && ostrel::install::flushFolder(m_base);
}

bool StagedInstall::putBackAside()
{
    using ostrel::install::existsAt;
    if (!existsAt(m_aside))
        return true;
    QString error;
    if (!existsAt(m_installed) && ostrel::install::isRealFolder(m_aside))
    {
        // Interrupted between the two renames: the set-aside folder is the whole agent.
        if (!rename(m_aside, m_installed, &error))
        {
            qWarning() << "[Ostrel] The agent folder set aside by an interrupted update "
                          "could not be put back:" << error;
            return false;
        }
        qInfo() << "[Ostrel] Put back the agent folder that an interrupted update had set aside";
        return true;
    }
    if (!ostrel::removePath(m_aside, m_stop))
    {
        qWarning() << "[Ostrel] The agent folder left aside by an earlier update could not be "
                      "removed";
        return false;
    }
    return true;
}

void StagedInstall::putBackInterrupted()
{
    if (ostrel::install::existsAt(m_aside) && !ostrel::install::existsAt(m_installed))
        putBackAside();
}

bool StagedInstall::recover()
{
    using ostrel::install::existsAt;
    using ostrel::install::isRealFolder;
    const bool asideClear = putBackAside();
    if (existsAt(m_staging) && !ostrel::removePath(m_staging, m_stop))
        qWarning() << "[Ostrel] Leftovers of an earlier unpacking could not be removed";
    if (existsAt(m_pending) && !isRealFolder(m_pending))
        ostrel::removePath(m_pending); //< Only a folder that we made may be swapped in.
    PreviousAgent(m_base, m_stop).recover();
    if (!existsAt(m_installed))
        return asideClear; //< Else the whole agent still lies aside.
    return isRealFolder(m_installed);
}

int StagedInstall::install(const QString& packagePath, std::string* detail,
    const QByteArray& packageHash)
{
    // Whatever an earlier run or anybody else left at the staging path goes first.
    if (!ostrel::removePath(m_staging, m_stop)
        || !ostrel::install::makePrivateDirectory(m_staging))
    {
        if (ostrel::isStopped(m_stop))
            return kExtractStopped;
        return failure(kInstallNoStaging, QString("The folder %1 for unpacking could not be "
            "made.").arg(m_staging), detail);
    }
    const int code = extractPackage(packagePath.toUtf8().toStdString(),
        m_staging.toUtf8().toStdString(), detail, /*durable*/ true, m_stop, m_progress);
    int result = code == kExtractOk
        ? checkRunnable(in(m_staging, ostrel::layout::kAgentFolder), detail) : code;
    if (result == kExtractOk)
    {
        // A folder still pending from an earlier package is superseded by this one.
        if (ostrel::install::existsAt(m_pending) && !ostrel::removePath(m_pending, m_stop))
        {
            result = failure(kInstallSwapFailed, QString("The folder %1 of an earlier package "
                "could not be removed; the installed agent is kept.").arg(m_pending), detail);
        }
        else
        {
            // An update of an agent in place is on trial; a first install is not.
            m_keepsPrevious = !packageHash.isEmpty() && ostrel::install::existsAt(m_installed)
                && PreviousAgent(m_base, m_stop).recordTrial(packageHash);
            result = swapIn(in(m_staging, ostrel::layout::kAgentFolder), detail);
        }
    }
    if (result != kExtractStopped)
        removeLeftover(m_staging); //< Stopped: it goes at the next start, off the host's way.
    return result;
}

int StagedInstall::checkRunnable(const QString& staged, std::string* detail) const
{
    const QString executable =
        QString(ostrel::layout::kAgentExecutable) + ostrel::layout::kExecutableSuffix;
    if (ostrel::install::isRunnableFile(staged + "/" + executable))
        return kExtractOk;
    return failure(kInstallNoRunnableAgent, QString("The package holds no agent program that "
        "can run here (%1/%2); the installed agent is kept.").arg(ostrel::layout::kAgentFolder,
        executable), detail);
}

bool StagedInstall::swapPending()
{
    recover();
    if (!ostrel::install::isRealFolder(m_pending))
        return true;
    std::string detail;
    m_keepsPrevious = !PreviousAgent(m_base, m_stop).trialPackage().isEmpty();
    return swapIn(m_pending, &detail) == kExtractOk && !ostrel::install::existsAt(m_pending);
}

int StagedInstall::swapIn(const QString& staged, std::string* detail)
{
    using ostrel::install::existsAt;
    QString error;
    // A folder left aside is put back (or removed, where a whole one is in place) before the
    // installed one may go aside: never is the only whole agent removed.
    if (!putBackAside())
    {
        return failure(kInstallSwapFailed, QString("The folder %1 left by an earlier update could "
            "not be removed; the installed agent is kept.").arg(m_aside), detail);
    }
    const bool hadInstalled = existsAt(m_installed);
    if (hadInstalled && !rename(m_installed, m_aside, &error))
    {
        // In use (a running program's folder on Windows): the new one waits for the next start.
        if (staged == m_pending)
            return kExtractOk;
        if ((existsAt(m_pending) && !ostrel::removePath(m_pending, m_stop))
            || !rename(staged, m_pending, &error))
        {
            return failure(kInstallPendingFailed, QString("The installed agent is in use, and "
                "the new one could not be kept for the next start: %1").arg(error), detail);
        }
        qInfo() << "[Ostrel] Installed agent is in use; the new one is installed before the next "
                   "start";
        return kExtractOk;
    }
    if (!rename(staged, m_installed, &error))
    {
        QString restoreError;
        if (hadInstalled && !rename(m_aside, m_installed, &restoreError))
        {
            return failure(kInstallRestoreFailed, QString("The new agent could not be moved into "
                "place (%1), nor the previous one put back (%2); it is put back at the next "
                "start.").arg(error, restoreError), detail);
        }
        return failure(kInstallSwapFailed, QString("The new agent could not be moved into place "
            "(%1); the previous one is kept.").arg(error), detail);
    }
    if (hadInstalled && m_keepsPrevious)
        PreviousAgent(m_base, m_stop).keepAside(m_aside);
    else if (hadInstalled)
        removeLeftover(m_aside);
    return kExtractOk;
}
