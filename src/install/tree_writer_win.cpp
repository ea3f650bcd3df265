// Windows: folders are made new (CreateDirectory fails on anything already there) and files are
// created with CREATE_NEW, which opens nothing that exists, reparse points included. The names
// have passed the Windows rules, so the name written is the name checked; one already there is
// another name for it (a short 8.3 name, say) and refused. A durable file is flushed as it is
// closed, and each folder through its own handle.

#include "tree_writer.h"

#include "file_system.h"

#include <windows.h>

#include <QDebug>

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

bool isThereAlready(DWORD error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

} // namespace

struct TreeWriter::Native
{
    HANDLE file = nullptr;
};

TreeWriter::TreeWriter(const QString& root, bool durable):
    m_root(root), m_durable(durable), m_native(std::make_unique<Native>())
{
}

TreeWriter::~TreeWriter()
{
    abandonFile();
}

bool TreeWriter::makeFolder(const QStringList& path)
{
    // Made inside the private staging folder, whose access list it inherits.
    if (!CreateDirectoryW(nativeOf(m_root, path).c_str(), nullptr))
    {
        const DWORD error = GetLastError();
        return isThereAlready(error) ? refuse(path, "is there already (another name for it?)")
                                     : fail(path, static_cast<int>(error));
    }
    return true;
}

bool TreeWriter::createFile(const QStringList& path)
{
    abandonFile();
    const HANDLE file = CreateFileW(nativeOf(m_root, path).c_str(), GENERIC_WRITE, 0, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        return isThereAlready(error) ? refuse(path, "is there already (another name for it?)")
                                     : fail(path, static_cast<int>(error));
    }
    m_native->file = file;
    m_filePath = path;
    return true;
}

bool TreeWriter::write(const char* data, qint64 size)
{
    return writeAll(reinterpret_cast<qintptr>(m_native->file), data, size)
        || fail(m_filePath, static_cast<int>(GetLastError()));
}

bool TreeWriter::closeFile(quint32 /*mode*/)
{
    const HANDLE file = m_native->file;
    m_native->file = nullptr;
    const bool flushed = !m_durable || FlushFileBuffers(file);
    const int error = static_cast<int>(GetLastError());
    const bool closed = CloseHandle(file);
    if (!flushed || !closed)
        return fail(m_filePath, flushed ? static_cast<int>(GetLastError()) : error);
    return true;
}

void TreeWriter::abandonFile()
{
    if (m_native->file)
        CloseHandle(m_native->file);
    m_native->file = nullptr;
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
        return isThereAlready(error) ? refuse(path, "is there already (another name for it?)")
                                     : fail(path, static_cast<int>(error));
    }
    if (m_durable && !flushFile(copy))
        return fail(path, static_cast<int>(GetLastError()));
    return true;
}

bool TreeWriter::flushesAll() const
{
    return false; //< Windows has no flush of a whole file system that a user may make.
}

bool TreeWriter::flush()
{
    return install::flushFolder(m_root) || fail({}, static_cast<int>(GetLastError()));
}

bool TreeWriter::flushFolder(const QStringList& path)
{
    return install::flushFolder(path.isEmpty() ? m_root : m_root + "/" + path.join('/'))
        || fail(path, static_cast<int>(GetLastError()));
}

} // namespace ostrel::install
