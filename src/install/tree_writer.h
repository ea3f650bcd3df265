#pragma once

#include <QHash>
#include <QSet>
#include <QList>
#include <QString>
#include <QStringList>

namespace ostrel::install {

/**
 * Writes a package's agent folder into a directory of our own (the staging one) without ever
 * following a link: every folder is made (or, where a real folder is there already, used),
 * every file is created new inside its folder (Linux: relative to an open descriptor of that
 * folder, with the *at() calls; Windows: CREATE_NEW), a file already at its name is removed
 * first, and links come last. A link or reparse point in the way refuses the write (refused()). flush() puts everything written on the
 * disk (files, then folders), as it must be before it replaces the installed agent. Paths are
 * the normalised components below root. One thread.
 */
class TreeWriter
{
public:
    /** durable: everything is to be put on the disk (Windows flushes each file as it is closed;
     * Linux puts all on the disk at once in flush()). */
    TreeWriter(const QString& root, bool durable);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    /** Makes the folders of path that do not exist yet (mode 0755). */
    bool makeDirectories(const QStringList& path);
    /** Creates the file at path, new, for writing; its folder must have been made. */
    bool createFile(const QStringList& path);
    /** Writes all of data to the open file, going on after a short write. */
    bool write(const char* data, qint64 size);
    /** Ends the open file with the permission bits of mode (Linux); on Windows a durable file
     * is flushed here. */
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
    /** Puts every file and folder written on the disk. */
    bool flush();
    /** What failed last: "<path below root>: <the system's reason>". */
    QString error() const { return m_error; }
    /** Whether the last failure was a link (or something else than wanted) in the way. */
    bool refused() const { return m_refused; }

private:
    bool fail(const QStringList& path, int systemError);
    bool refuse(const QStringList& path, const char* what);
    /** Linux: an open descriptor of the folder at path (cached); -1 on failure. */
    int folder(const QStringList& path);

    const QString m_root;
    const bool m_durable;
    QString m_error;
    bool m_refused = false;
    QList<QStringList> m_folders; //< Made, in order; flushed deepest first.
    QSet<QString> m_made; //< The same, joined, to look up.
    QList<QStringList> m_files; //< Written; flushed before their folders.
    QStringList m_filePath; //< The open file's.
    // Platform state.
    int m_rootFd = -1;
    int m_file = -1;
    void* m_fileHandle = nullptr;
    QHash<QString, int> m_folderFds; //< Open folders by path; a bounded cache.
    QStringList m_folderOrder; //< Least recently opened first.
};

} // namespace ostrel::install
