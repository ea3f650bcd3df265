/*
 * Implements the file-system helpers on Win32 calls, with HANDLEs carried as qintptr and paths
 * converted by nativePath. A private folder gets its access list at creation from an SDDL string
 * built around the current user's SID. Records are written to a temporary beside their final name
 * and moved over it with MoveFileExW, and with durable the folder is then flushed through
 * flushFolder. Failures leave their reason in GetLastError, which lastErrorText turns into text.
 */
#include "file_system.h"

#include <windows.h>
#include <io.h>
#include <sddl.h>

#include <QByteArray>
#include <QDir>

namespace ostrel::install {

namespace {

/** The current user's SID as text; empty where it cannot be read. */
QString currentUser()
{
    QString user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    // This first call only learns the size the token's user information needs; its failure is
    // expected and ignored.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(static_cast<int>(size), '\0');
    LPWSTR text = nullptr;
    // The buffer from ConvertSidToStringSidW is freed with LocalFree once copied into user.
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    {
        user = QString::fromWCharArray(text);
        LocalFree(text);
    }
    // The token is closed on every path once it was opened.
    CloseHandle(token);
    return user;
}

} // namespace

std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool makePrivateDirectory(const QString& path)
{
    const QString user = currentUser();
    if (user.isEmpty())
        return false; //< Without knowing whose it is, no folder is private.
    // Protected (P): nothing inherited; full access (FA) for the user and SYSTEM (SY), passed
    // on to everything made inside (OICI).
    const std::wstring sddl = QString("D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;SY)").arg(user)
        .toStdWString();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is freed with LocalFree after CreateDirectoryW has applied it.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
            &descriptor, nullptr))
    {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // CreateDirectoryW fails when anything is at path already, so an existing folder never keeps
    // its old access list.
    const bool made = CreateDirectoryW(nativePath(path).c_str(), &attributes);
    LocalFree(descriptor);
    return made;
}

bool renamePath(const QString& from, const QString& to, QString* error)
{
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk. Without
    // MOVEFILE_REPLACE_EXISTING the move fails when to is taken.
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = qt_error_string(static_cast<int>(GetLastError()));
    return false;
}

bool flushFolder(const QString& path)
{
    // A folder opened for writing takes FlushFileBuffers on NTFS; where the file system refuses
    // either, the rename itself was written through and nothing more can be done.
    const HANDLE folder = CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return true;
    const bool flushed = FlushFileBuffers(folder);
    // The error is taken before CloseHandle, which could change it.
    const DWORD error = GetLastError();
    CloseHandle(folder);
    return flushed || error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED
        || error == ERROR_NOT_SUPPORTED;
}

bool syncfsReportsErrors()
{
    return false;
}

bool syncFile(QFileDevice& file)
{
    // QFileDevice::handle gives a C runtime descriptor; _get_osfhandle maps it to the HANDLE that
    // FlushFileBuffers needs, -1 where it has none.
    const intptr_t handle = file.handle() >= 0 ? _get_osfhandle(file.handle()) : -1;
    return handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle));
}

qintptr openForReading(const QString& path)
{
    // The sharing flags let others read, write, rename or delete the file while it is open here.
    const HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<qintptr>(file);
}

qint64 sizeOf(qintptr file)
{
    LARGE_INTEGER size{};
    return GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size) ? size.QuadPart : -1;
}

qint64 readAt(qintptr file, qint64 offset, char* data, qint64 size)
{
    OVERLAPPED at{};
    // The 64-bit offset is split over two DWORDs: 5 GiB (0x140000000) gives OffsetHigh 1 and
    // Offset 0x40000000.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // At most 1 GiB per call, as the count is a DWORD; the caller reads on. ERROR_HANDLE_EOF at
    // the end becomes 0, as on POSIX.
    if (ReadFile(reinterpret_cast<HANDLE>(file), data,
            static_cast<DWORD>(qMin<qint64>(size, 1 << 30)), &got, &at))
    {
        return got;
    }
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

void closeFile(qintptr file)
{
    if (file != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file));
}

QString lastErrorText()
{
    return qt_error_string(static_cast<int>(GetLastError()));
}

bool writeRecord(const QString& folder, const QString& name, const QByteArray& data,
    bool durable)
{
    // A failing CreateDirectoryW is ignored, as the folder may exist already; isRealFolder then
    // refuses a file or a reparse point at that name.
    CreateDirectoryW(nativePath(folder).c_str(), nullptr);
    if (!isRealFolder(folder))
        return false;
    const std::wstring final = nativePath(folder + "/" + name);
    const std::wstring temporary = final + L".new";
    // A temporary left by an earlier failed write is deleted so that CREATE_NEW, which fails when
    // anything is there, can make a fresh one.
    DeleteFileW(temporary.c_str());
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool written = writeAll(reinterpret_cast<qintptr>(file), data.constData(), data.size())
        && (!durable || FlushFileBuffers(file));
    // The handle is closed whatever happened before, and a failing close fails the write.
    written = CloseHandle(file) && written;
    // MOVEFILE_REPLACE_EXISTING puts the record in place in one move; it is written through only
    // with durable.
    written = written && MoveFileExW(temporary.c_str(), final.c_str(),
        MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))
        && (!durable || flushFolder(folder));
    // On any failure only the temporary goes; the old record stays as it was.
    if (!written)
        DeleteFileW(temporary.c_str());
    return written;
}

QByteArray readRecord(const QString& folder, const QString& name, qint64 maxBytes)
{
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the attribute check below can refuse it
    // instead of reading its target.
    const HANDLE file = CreateFileW(nativePath(folder + "/" + name).c_str(), GENERIC_READ,
        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    // One byte more than allowed is read, so a file larger than maxBytes gives an empty result.
    QByteArray data(static_cast<int>(maxBytes + 1), '\0');
    BY_HANDLE_FILE_INFORMATION information{};
    const qint64 got = GetFileInformationByHandle(file, &information)
            && !(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        ? readAt(reinterpret_cast<qintptr>(file), 0, data.data(), maxBytes + 1) : -1;
    CloseHandle(file);
    return got < 0 || got > maxBytes ? QByteArray() : data.left(static_cast<int>(got));
}

bool removeRecord(const QString& folder, const QString& name)
{
    const std::wstring path = nativePath(folder + "/" + name);
    if (!DeleteFileW(path.c_str()))
    {
        const DWORD error = GetLastError();
        // A missing file or folder counts as removed.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // A deletion that happened is made durable by flushing the folder.
    return flushFolder(folder);
}

bool isRealFolder(const QString& path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    // A junction or symbolic link to a folder carries FILE_ATTRIBUTE_REPARSE_POINT and so is not a
    // real folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
        && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool isRunnableFile(const QString& path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    // No execute permission is checked here: any existing entry that is neither a folder nor a
    // reparse point counts.
    return attributes != INVALID_FILE_ATTRIBUTES
        && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool existsAt(const QString& path)
{
    // GetFileAttributesW reports a link's own attributes, so a dangling link counts as present.
    return GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool writeAll(qintptr file, const char* data, qint64 size, qint64* written)
{
    for (qint64 done = 0; done < size;)
    {
        // At most 1 GiB per WriteFile, as the count is a DWORD.
        const DWORD piece = static_cast<DWORD>(qMin<qint64>(size - done, 1 << 30));
        DWORD wrote = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data + done, piece, &wrote, nullptr))
            return false;
        if (wrote == 0)
        {
            // A write that takes nothing would loop forever; ERROR_DISK_FULL makes it read as a
            // full disk.
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        done += wrote;
        // written is added to, never set, so the caller starts it at zero.
        if (written)
            *written += wrote;
    }
    return true;
}

} // namespace ostrel::install
