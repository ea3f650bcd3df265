// Linux: flock on a file opened relative to its folder with O_NOFOLLOW and O_CLOEXEC; the lock
// goes with the last descriptor of this process, which no child inherits.

#include "supervisor_lock.h"

#include <install/install_layout.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

} // namespace

bool SupervisorLock::tryAcquire()
{
    if (isHeld())
        return true;
    const QByteArray folderPath =
        QFile::encodeName(m_baseDir + "/" + ostrel::layout::kStateFolder);
    ::mkdir(folderPath.constData(), kFolderMode);
    const int folder =
        ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    const int file = ::openat(folder, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
        kFileMode);
    ::close(folder);
    if (file < 0)
        return false;
    int locked = -1;
    do
        locked = ::flock(file, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0)
    {
        ::close(file);
        return false;
    }
    m_file = file;
    return true;
}

void SupervisorLock::release()
{
    if (m_file != -1)
        ::close(static_cast<int>(m_file));
    m_file = -1;
}
