#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#else
#include <unistd.h>
#endif

namespace test {

#if defined(_WIN32)
namespace detail {

/** A junction (a mount-point reparse point) at the empty folder link, leading to target. */
inline bool makeJunction(const QString& link, const QString& target)
{
    if (!CreateDirectoryW(QDir::toNativeSeparators(link).toStdWString().c_str(), nullptr))
        return false;
    const HANDLE folder = CreateFileW(QDir::toNativeSeparators(link).toStdWString().c_str(),
        GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const std::wstring substitute =
        L"\\??\\" + QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath()).toStdWString();
    struct
    {
        DWORD tag;
        WORD dataLength;
        WORD reserved;
        WORD substituteOffset;
        WORD substituteLength;
        WORD printOffset;
        WORD printLength;
        WCHAR path[1024];
    } buffer{};
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    buffer.printOffset = static_cast<WORD>(buffer.substituteLength + sizeof(WCHAR));
    std::copy(substitute.begin(), substitute.end(), buffer.path);
    buffer.dataLength = static_cast<WORD>(8 + buffer.printOffset + sizeof(WCHAR));
    DWORD returned = 0;
    const bool made = folder != INVALID_HANDLE_VALUE && DeviceIoControl(folder,
        FSCTL_SET_REPARSE_POINT, &buffer, buffer.dataLength + 8, nullptr, 0, &returned, nullptr);
    if (folder != INVALID_HANDLE_VALUE)
        CloseHandle(folder);
    if (!made)
        RemoveDirectoryW(QDir::toNativeSeparators(link).toStdWString().c_str());
    return made;
}

/** Wine has no junctions, but shows a Unix symbolic link as a reparse point: one made by the
 * system's ln, which Wine runs as it would a Windows program. */
inline bool makeUnixLink(const QString& link, const QString& target)
{
    const QFileInfo at(link);
    std::wstring command = (QString("/bin/ln -s %1 %2").arg(
        QDir(at.absolutePath()).relativeFilePath(target), at.fileName())).toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const std::wstring folder = QDir::toNativeSeparators(at.absolutePath()).toStdWString();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
            folder.c_str(), &startup, &process))
    {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Wine does not wait for a Unix program's end: wait for its link instead.
    const std::wstring path = QDir::toNativeSeparators(link).toStdWString();
    for (int attempt = 0; attempt < 500; ++attempt)
    {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(10);
    }
    return false;
}

} // namespace detail
#endif

/**
 * Makes link lead to the folder target as the platform's links to folders do: a symbolic link
 * on Linux; a junction on Windows (under Wine, which has none, a Unix symbolic link, which it
 * shows as a reparse point). True when a link or reparse point stands at link afterwards.
 */
inline bool linkFolder(const QString& link, const QString& target)
{
#if defined(_WIN32)
    if (!detail::makeJunction(link, target))
        detail::makeUnixLink(link, target);
    const DWORD attributes =
        GetFileAttributesW(QDir::toNativeSeparators(link).toStdWString().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData())
        == 0;
#endif
}

} // namespace test
