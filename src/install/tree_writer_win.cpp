// Windows: folders are made new (CreateDirectory fails on anything already there) and files are
// created with CREATE_NEW, which opens nothing that exists, reparse points included. The names
// have passed the Windows rules, so the name written is the name checked. A durable file is
// flushed as it is closed; NTFS journals the folders themselves.

#include "tree_writer.h"

#include "file_system.h"

#include <windows.h>

#include <QDebug>
#include <QDir>

namespace ostrel::install {

namespace {

std::wstring nativeOf(const QString& root, const QStringList& path)
{
    return nativePath(path.isEmpty() ? root : root + "/" + path.join('/'));
}

bool flushFile(const std::wstring& path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(file);
    CloseHandle(file);
    return flushed;
}

} // namespace

TreeWriter::TreeWriter(const QString& root, bool durable): m_root(root), m_durable(durable)
{
}

TreeWriter::~TreeWriter()
{
    abandonFile();
}

int TreeWriter::folder(const QStringList& /*path*/)
{
    return -1; //< Windows reaches folders by path.
}

bool TreeWriter::makeDirectories(const QStringList& path)
{
    for (int depth = 1; depth <= path.size(); ++depth)
    {
        const QStringList made = path.mid(0, depth);
        if (m_made.contains(made.join('/')))
            continue;
        // Made inside the private staging folder, whose access list it inherits.
        const std::wstring native = nativeOf(m_root, made);
        if (!CreateDirectoryW(native.c_str(), nullptr))
        {
            const DWORD error = GetLastError();
            const DWORD attributes = GetFileAttributesW(native.c_str());
            if (error != ERROR_ALREADY_EXISTS)
                return fail(made, static_cast<int>(error));
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)
                || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            {
                return refuse(made, "not a folder");
            }
        }
        m_folders << made;
        m_made.insert(made.join('/'));
    }
    return true;
}

bool TreeWriter::createFile(const QStringList& path)
{
    abandonFile();
    const std::wstring native = nativeOf(m_root, path);
    HANDLE file = CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
    {
        // Replaced, never written through: a file is removed first; a reparse point refuses.
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
            return refuse(path, "something else is in the way");
        if (DeleteFileW(native.c_str()))
        {
            file = CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    if (file == INVALID_HANDLE_VALUE)
        return fail(path, static_cast<int>(GetLastError()));
    m_fileHandle = file;
    m_filePath = path;
    return true;
}

bool TreeWriter::write(const char* data, qint64 size)
{
    return writeAll(reinterpret_cast<qintptr>(m_fileHandle), data, size)
        || fail(m_filePath, static_cast<int>(GetLastError()));
}

bool TreeWriter::closeFile(quint32 /*mode*/)
{
    const HANDLE file = m_fileHandle;
    m_fileHandle = nullptr;
    const bool flushed = !m_durable || FlushFileBuffers(file);
    const int error = static_cast<int>(GetLastError());
    const bool closed = CloseHandle(file);
    if (!flushed || !closed)
        return fail(m_filePath, flushed ? static_cast<int>(GetLastError()) : error);
    m_files << m_filePath;
    return true;
}

void TreeWriter::abandonFile()
{
    if (m_fileHandle)
        CloseHandle(m_fileHandle);
    m_fileHandle = nullptr;
}

bool TreeWriter::makeLink(const QStringList& path, const QString& target,
    const QStringList& resolved, bool resolvesToFile)
{
    if (!resolvesToFile)
    {
        qWarning() << "[Ostrel] Package link to something other than a file skipped:"
                   << path.join('/') << "->" << target;
        return true;
    }
    const std::wstring copy = nativeOf(m_root, path);
    if (!CopyFileW(nativeOf(m_root, resolved).c_str(), copy.c_str(), TRUE))
    {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS ? refuse(path, "something is in the way")
                                          : fail(path, static_cast<int>(error));
    }
    if (m_durable && !flushFile(copy))
        return fail(path, static_cast<int>(GetLastError()));
    m_files << path;
    return true;
}

bool TreeWriter::flush()
{
    return true; //< Every file was flushed as it was closed.
}

} // namespace ostrel::install
