/*
 * Keeps the agent that an update replaced in the previous-agent folder, and tracks through two
 * hash records in the state folder which package is on trial and which one failed. keepAside()
 * parks the old folder after a swap, accept() drops it, and rollBack() records the failure, moves
 * the agent on trial to the failed folder and the previous one back into place. recover() looks at
 * which folders and records exist and reruns a rollback that a crash cut short. Each rename is
 * followed by a flush of the base folder.
 */
#include "previous_agent.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>

#include <common/files.h>

#include "file_system.h"
#include "install_layout.h"

namespace {

constexpr const char* kTrialRecord = "trial-package.sha256";
constexpr const char* kFailedRecord = "failed-package.sha256";
// A SHA-256 digest is 32 bytes, so its hexadecimal text is 64 characters; every readRecord call
// here passes this as the record length.
constexpr qint64 kHashTextBytes = 64;

QString in(const QString& base, const char* name)
{
    return base + "/" + name;
}

} // namespace

PreviousAgent::PreviousAgent(const QString& baseDir, const ostrel::StopFlag* stop):
    m_base(baseDir),
    m_stop(stop),
    m_installed(in(baseDir, ostrel::layout::kAgentFolder)),
    m_previous(in(baseDir, ostrel::layout::kPreviousFolder)),
    m_failed(in(baseDir, ostrel::layout::kFailedFolder)),
    m_state(in(baseDir, ostrel::layout::kStateFolder))
{
}

bool PreviousAgent::isKept() const
{
    return ostrel::install::isRealFolder(m_previous);
}

QByteArray PreviousAgent::failedPackage() const
{
    return ostrel::install::readRecord(m_state, kFailedRecord, kHashTextBytes);
}

QByteArray PreviousAgent::trialPackage() const
{
    return ostrel::install::readRecord(m_state, kTrialRecord, kHashTextBytes);
}

QByteArray PreviousAgent::hashOf(const QString& packagePath)
{
    QFile package(packagePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // An open or read failure gives an empty result, the same value the record readers use for
    // "none".
    if (!package.open(QIODevice::ReadOnly) || !hash.addData(&package))
        return {};
    return hash.result().toHex();
}

void PreviousAgent::forgetFailed()
{
    ostrel::install::removeRecord(m_state, kFailedRecord);
}

bool PreviousAgent::recordTrial(const QByteArray& packageHash)
{
    return ostrel::install::writeRecord(m_state, kTrialRecord, packageHash);
}

bool PreviousAgent::rename(const QString& from, const QString& to, QString* error) const
{
    // A rename that the disk forgets after a power cut is no rename: flush what holds them.
    return ostrel::install::renamePath(from, to, error) && ostrel::install::flushFolder(m_base);
}

void PreviousAgent::keepAside(const QString& aside)
{
    QString error;
    // Where a previous agent is kept already, or the rename fails, the folder set aside is
    // removed, so it never lingers under the aside name.
    if (!isKept() && rename(aside, m_previous, &error))
    {
        qInfo() << "[Ostrel] The previous agent is kept until the updated one has proven itself";
        return;
    }
    if (!ostrel::removePath(aside, m_stop))
        qWarning() << "[Ostrel] The folder" << aside << "could not be removed yet";
}

bool PreviousAgent::accept()
{
    const bool removed = ostrel::removePath(m_previous, m_stop);
    // The trial record stays while the previous folder does, so isKept() and the trial remain
    // consistent.
    if (removed)
        ostrel::install::removeRecord(m_state, kTrialRecord);
    return removed;
}

bool PreviousAgent::rollBack(QString* error)
{
    if (!isKept())
    {
        *error = "no previous agent is kept";
        return false;
    }
    // Recorded first: a rollback that a crash interrupts is finished at the next start.
    const QByteArray failed = trialPackage();
    // With no trial record, no failed record is written, but the rollback still goes on.
    if (!failed.isEmpty() && !ostrel::install::writeRecord(m_state, kFailedRecord, failed))
    {
        *error = "the failed package could not be recorded";
        return false;
    }
    // Each step is skipped where it is done already (no failed folder, no installed one), so a
    // rerun after a crash resumes where it stopped; the first failing step ends it.
    if ((ostrel::install::existsAt(m_failed) && !ostrel::removePath(m_failed, m_stop))
        || (ostrel::install::existsAt(m_installed) && !rename(m_installed, m_failed, error))
        || !rename(m_previous, m_installed, error))
    {
        return false;
    }
    ostrel::install::removeRecord(m_state, kTrialRecord);
    removeFailed();
    return true;
}

void PreviousAgent::removeFailed() const
{
    if (!ostrel::removePath(m_failed, m_stop))
        qWarning() << "[Ostrel] The folder" << m_failed << "could not be removed yet";
}

void PreviousAgent::recover()
{
    using ostrel::install::existsAt;
    const QByteArray trial = trialPackage();
    const bool failedAside = existsAt(m_failed);
    QString error;
    // A rollback was under way when a previous agent is kept and the failed folder exists, the
    // installed one is missing, or the trial's hash matches the failed record that rollBack()
    // writes first.
    if (isKept() && (failedAside || !existsAt(m_installed)
            || (!trial.isEmpty() && trial == failedPackage())))
    {
        // A rollback was decided, and a crash came before its end.
        if (rollBack(&error))
            qInfo() << "[Ostrel] Finished putting back the previous agent after an interruption";
        else
            qWarning() << "[Ostrel] The previous agent could not be put back yet:" << error;
        return;
    }
    // No rollback is pending, so a failed folder left behind only needs removing.
    if (failedAside)
        removeFailed();
    if (!isKept() && !trial.isEmpty())
        ostrel::install::removeRecord(m_state, kTrialRecord); //< Nothing on trial any more.
}
