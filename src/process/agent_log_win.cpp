// Windows: an anonymous pipe whose write end only the agent inherits, read until the agent's job
// has ended (every writer gone); the log files opened as reparse points themselves, and refused as
// such.

#include "agent_log_p.h"

#include <windows.h>

#include <QDir>

#include <common/files.h>
#include <install/file_system.h>

namespace ostrel::agent_log {

namespace {

QString fileName(const QString& folder, const QString& name, int generation)
{
    return folder + "/" + (generation == 0 ? name : name + "." + QString::number(generation));
}

} // namespace

bool makePipe(qintptr* readEnd, qintptr* writeEnd)
{
    // Neither end is inheritable: the agent's process gets the write end alone, named in its
    // handle list, and no other program that the host starts meanwhile gets either.
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0))
        return false;
    *readEnd = reinterpret_cast<qintptr>(read);
    *writeEnd = reinterpret_cast<qintptr>(write);
    return true;
}

void closeEnd(qintptr end)
{
    if (end != -1 && end != 0)
        CloseHandle(reinterpret_cast<HANDLE>(end));
}

qintptr makeStopSignal()
{
    return -1; //< The job ends every writer, which ends every read.
}

void raiseStopSignal(qintptr /*signal*/)
{
}

void closeStopSignal(qintptr /*signal*/)
{
}

qint64 readSome(qintptr readEnd, qintptr /*stopSignal*/, char* buffer, qint64 size)
{
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(readEnd), buffer, static_cast<DWORD>(size), &got,
            nullptr))
    {
        const DWORD error = GetLastError();
        return error == ERROR_BROKEN_PIPE ? kEndOfPipe
            : error == ERROR_OPERATION_ABORTED ? kStopRaised : kReadFailed;
    }
    return got;
}

qint64 readWaiting(qintptr readEnd, char* buffer, qint64 size)
{
    DWORD available = 0;
    if (!PeekNamedPipe(reinterpret_cast<HANDLE>(readEnd), nullptr, 0, nullptr, &available,
            nullptr) || available == 0)
    {
        return 0;
    }
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(qMin<qint64>(size, available));
    return ReadFile(reinterpret_cast<HANDLE>(readEnd), buffer, wanted, &got, nullptr) ? got : 0;
}

void nameThisThread(const char* /*name*/)
{
}

qintptr currentThread()
{
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
        THREAD_TERMINATE, FALSE, 0);
    return reinterpret_cast<qintptr>(thread);
}

void forgetThread(qintptr thread)
{
    closeEnd(thread);
}

void interruptRead(qintptr thread)
{
    if (thread != -1 && thread != 0)
        CancelSynchronousIo(reinterpret_cast<HANDLE>(thread));
}

LogFiles::LogFiles(const QString& folder, const QString& name, int files):
    m_folder(folder), m_name(name), m_files(files)
{
}

LogFiles::~LogFiles()
{
    close();
}

void LogFiles::close()
{
    closeEnd(m_file);
    m_file = -1;
}

bool LogFiles::isOpen() const
{
    return m_file != -1;
}

bool LogFiles::open()
{
    if (!ostrel::install::isRealFolder(m_folder))
    {
        ostrel::removePath(m_folder); //< A reparse point or file: it goes, unfollowed.
        CreateDirectoryW(ostrel::install::nativePath(m_folder).c_str(), nullptr);
        if (!ostrel::install::isRealFolder(m_folder))
            return false;
    }
    const std::wstring path = ostrel::install::nativePath(fileName(m_folder, m_name, 0));
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // The reparse point itself is opened, never what it points to.
        const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(file, &information)
            && !(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        {
            m_file = reinterpret_cast<qintptr>(file);
            m_size = static_cast<qint64>(information.nFileSizeHigh) << 32
                | information.nFileSizeLow;
            return true;
        }
        CloseHandle(file);
        DeleteFileW(path.c_str()); //< Removes the link, not its target.
    }
    return false;
}

void LogFiles::cutBack(qint64 size)
{
    LARGE_INTEGER at{};
    at.QuadPart = size;
    const HANDLE file = reinterpret_cast<HANDLE>(m_file);
    if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file))
        m_size = size;
}

bool LogFiles::rotate()
{
    close();
    // An older file that is not there is no failure; a refused move is (another program holding
    // one open without delete sharing, say), and the full file stays as it is.
    for (int generation = m_files - 1; generation > 0; --generation)
    {
        if (!MoveFileExW(ostrel::install::nativePath(fileName(m_folder, m_name, generation - 1))
                    .c_str(),
                ostrel::install::nativePath(fileName(m_folder, m_name, generation)).c_str(),
                MOVEFILE_REPLACE_EXISTING)
            && GetLastError() != ERROR_FILE_NOT_FOUND)
        {
            return false;
        }
    }
    return open();
}

} // namespace ostrel::agent_log
