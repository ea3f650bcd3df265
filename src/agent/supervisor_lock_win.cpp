// Windows: LockFileEx on a handle that no child inherits, of a file that is no reparse point;
// the lock goes with the handle, and with the process however it ends.

#include "supervisor_lock.h"

#include <install/install_layout.h>

#include <windows.h>

#include <install/file_system.h>

bool SupervisorLock::tryAcquire()
{
    if (isHeld())
        return true;
    const QString folder = m_baseDir + "/" + ostrel::layout::kStateFolder;
    CreateDirectoryW(ostrel::install::nativePath(folder).c_str(), nullptr);
    if (!ostrel::install::isRealFolder(folder))
        return false;
    const HANDLE file = CreateFileW(
        ostrel::install::nativePath(folder + "/" + kFileName).c_str(),
        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    OVERLAPPED whole{};
    if (!GetFileInformationByHandle(file, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
            &whole))
    {
        CloseHandle(file);
        return false;
    }
    m_file = reinterpret_cast<qintptr>(file);
    return true;
}

void SupervisorLock::release()
{
    if (m_file != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_file));
    m_file = -1;
}
