#pragma once

#include <memory>

#include <QString>
#include <QStringList>

namespace ostrel::install {

/**
 * Writes a package's agent folder into a directory of our own (the staging one) without ever
 * following a link: every folder and file is made new inside its folder (Linux: relative to an
 * open descriptor of that folder, with the *at() calls; Windows: CreateDirectory and
 * CREATE_NEW), and links come last. The folder is fresh, so a name that is there already means
 * that the name rules missed something (another spelling of one name, a Windows short name): it
 * is refused (refused()), never removed and written again. Paths are the normalised components
 * below root. One thread.
 *
 * Durable writing puts everything on the disk before it replaces the installed agent: where
 * flushesAll(), flush() does it at once (one syncfs, on kernels that report its errors);
 * elsewhere each file is flushed as it is closed and the caller flushes each folder it made,
 * deepest first (flushFolder()).
 */
class TreeWriter
{
public:
    TreeWriter(const QString& root, bool durable);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    /** Makes the folder at path (mode 0755), new; its parent must have been made. */
    bool makeFolder(const QStringList& path);
    /** Creates the file at path, new, for writing; its folder must have been made. */
    bool createFile(const QStringList& path);
    /** Writes all of data to the open file, going on after a short write. */
    bool write(const char* data, qint64 size);
    /** Ends the open file with the permission bits of mode (Linux); flushes it where each file
     * is flushed on its own. */
    bool closeFile(quint32 mode);
    /** Discards the open file after a failure. */
    void abandonFile();
    /**
     * Makes the link at path: pointing to target as stored (Linux); on Windows, whose links a
     * package cannot rely on, a copy of the file at resolved, and nothing where that is a
     * folder. Its folder must have been made.
     */
    bool makeLink(const QStringList& path, const QString& target, const QStringList& resolved,
        bool resolvesToFile);

    /** Whether flush() alone puts everything written on the disk. */
    bool flushesAll() const;
    /** Puts everything written on the disk, where flushesAll(); else the root folder. */
    bool flush();
    /** Puts the folder at path (made by makeFolder()) on the disk. */
    bool flushFolder(const QStringList& path);

    /** What failed last: "<path below root>: <the system's reason>". */
    QString error() const { return m_error; }
    /** Whether the last failure was something in the way (a link, or a name already there). */
    bool refused() const { return m_refused; }

private:
    struct Native; //< The platform's handles: open folders and the open file.

    bool fail(const QStringList& path, int systemError);
    bool refuse(const QStringList& path, const char* what);

    const QString m_root;
    const bool m_durable;
    QString m_error;
    bool m_refused = false;
    QStringList m_filePath; //< The open file's.
    const std::unique_ptr<Native> m_native;
};

} // namespace ostrel::install
