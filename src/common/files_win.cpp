// Windows: a folder is emptied by reading its entries with their attributes; a reparse point
// (a junction, a symbolic link) is removed as such and never entered.

#include "files.h"

#include <windows.h>

#include <string>

#include <QDir>

namespace ostrel {

namespace {

constexpr int kMaxDepth = 128;

std::wstring longPath(const QString& path)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    // Past MAX_PATH only with the prefix, which an absolute path with a drive takes.
    if (native.size() > 2 && native[1] == ':' && !native.startsWith("\\\\"))
        return (QStringLiteral("\\\\?\\") + native).toStdWString();
    return native.toStdWString();
}

bool isGone()
{
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

/** Removes one thing that is not a folder to enter: a file, or a reparse point itself (a
 * junction or a link to a folder goes with RemoveDirectory, which never follows it). */
bool removeItself(const std::wstring& path, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                 : DeleteFileW(path.c_str());
    return removed || isGone();
}

bool removeTree(const std::wstring& path, DWORD attributes, int depth, const StopFlag* stop)
{
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return removeItself(path, attributes);
    if (depth >= kMaxDepth)
        return false;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
        FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return isGone();
    bool removedAll = true;
    do
    {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (isStopped(stop))
        {
            removedAll = false;
            break;
        }
        const std::wstring child = path + L"\\" + name;
        // Looked at again just before it is entered: only a real folder is.
        const DWORD now = GetFileAttributesW(child.c_str());
        if (now == INVALID_FILE_ATTRIBUTES)
            continue;
        removedAll = removeTree(child, now | (entry.dwFileAttributes
            & FILE_ATTRIBUTE_REPARSE_POINT), depth + 1, stop) && removedAll;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return removedAll && (RemoveDirectoryW(path.c_str()) || isGone());
}

} // namespace

bool removePath(const QString& path, const StopFlag* stop)
{
    const std::wstring native = longPath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isGone();
    return removeTree(native, attributes, 0, stop);
}

} // namespace ostrel
