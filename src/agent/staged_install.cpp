/*
 * Unpacks a package into a staging folder beside the installed agent folder, then moves the result
 * in by renames, keeping the old folder aside until the new one is in place. When the installed
 * folder cannot be renamed away, the unpacked folder is parked as pending, replacing any older
 * pending one, for swapPending() to move in later. The staging folder is removed after every
 * attempt, whatever its outcome.
 */
#include "staged_install.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <common/files.h>

#include "extract_package.h"
#include "platform.h"

namespace {

bool exists(const QString& path)
{
    const QFileInfo info(path);
    // A dangling link is still something at the path, which exists() alone would miss.
    return info.exists() || info.isSymLink();
}

} // namespace

StagedInstall::StagedInstall(const QString& baseDir):
    m_installed(baseDir + "/" + kAgentFolderName),
    m_staging(baseDir + "/." + kAgentFolderName + "-staging"),
    m_pending(baseDir + "/." + kAgentFolderName + "-pending"),
    m_aside(baseDir + "/." + kAgentFolderName + "-old")
{
}

int StagedInstall::install(const QString& packagePath, std::string* detail)
{
    // Whatever an earlier run or anybody else left at the staging path goes first.
    if (!ostrel::removePath(m_staging) || !ostrel::platform::makePrivateDirectory(m_staging))
    {
        if (detail)
            *detail = "Cannot create the staging directory " + m_staging.toStdString() + ".";
        return kExtractOpenFileError;
    }
    const int code = extractPackage(packagePath.toUtf8().toStdString(),
        m_staging.toUtf8().toStdString(), detail);
    const QString staged = m_staging + "/" + kAgentFolderName;
    if (code == kExtractOk && QFileInfo(staged).isDir())
    {
        ostrel::removePath(m_pending); //< Superseded by this newer package.
        // Both failures of swapIn leave staged where it was, so the rename to pending can still
        // take it.
        if (!swapIn(staged) && !QDir().rename(staged, m_pending))
            qWarning() << "[Ostrel] The unpacked agent could not be kept for the next start";
    }
    ostrel::removePath(m_staging);
    return code;
}

bool StagedInstall::swapPending()
{
    // No pending folder counts as done, so a start with nothing waiting goes ahead.
    return !QFileInfo(m_pending).isDir() || swapIn(m_pending);
}

bool StagedInstall::swapIn(const QString& staged)
{
    ostrel::removePath(m_aside);
    const bool hadInstalled = exists(m_installed);
    if (hadInstalled && !QDir().rename(m_installed, m_aside))
    {
        qInfo() << "[Ostrel] Installed agent is in use; the new one is installed before the next "
                   "start";
        return false;
    }
    if (!QDir().rename(staged, m_installed))
    {
        if (hadInstalled)
            QDir().rename(m_aside, m_installed);
        qWarning() << "[Ostrel] Could not move the unpacked agent into place";
        return false;
    }
    ostrel::removePath(m_aside);
    return true;
}
