#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace ostrel::install {

/**
 * The agent folder of a package as it will stand on disk, built before anything is written from
 * the entries' normalised paths below that folder, in archive order: what each path is, how many
 * bytes its files declare, and where its links lead. Two entries for one path, paths that differ
 * only in letter case (one path on Windows), and anything below a file or a link are refused, so
 * that no entry is ever written through another one.
 */
class PackageTree
{
public:
    enum class Kind: int
    {
        Directory = 0, //< Named by an entry, or by the path of one.
        File = 1, //< A regular file's entry.
        Link = 2, //< A symbolic link's entry; its target as stored.
    };
    /** Links followed at most while resolving one; Linux gives up after 40 as well. */
    static constexpr int kMaxLinkHops = 40;

    /** Registers an entry (path below the agent folder); false when it collides (see above). */
    bool add(const QStringList& path, Kind kind, quint64 declaredSize = 0,
        const QString& linkTarget = {});

    /**
     * Where the link at path leads, below the agent folder, as the file system will resolve it
     * there: false unless every step names something that the package holds under exactly that
     * name (no dangling step, no other letter case), nothing climbs above the agent folder, no
     * file is passed through and at most kMaxLinkHops links are followed.
     */
    bool resolveLink(const QStringList& path, QStringList* resolved) const;

    /**
     * The bytes that the files declare, each link counted as a copy of the file it leads to
     * where withLinkCopies (Windows unpacks links so); false when the sum passes 2^63 - 1.
     */
    bool declaredBytes(bool withLinkCopies, qint64* bytes) const;

    /** The links, in archive order. */
    const QList<QStringList>& links() const { return m_links; }
    /** What the package holds at path; a folder for what it does not name. */
    Kind kindOf(const QStringList& path) const;
    /** A link's target as stored. */
    QString targetOf(const QStringList& link) const;

private:
    struct Node
    {
        Kind kind = Kind::Directory;
        QString exact; //< The path as the package spells it.
        quint64 size = 0;
        QString target;
    };

    static QString keyOf(const QString& exact) { return exact.toCaseFolded(); }
    const Node* find(const QString& exact) const;

    QHash<QString, Node> m_nodes; //< By case-folded path.
    QList<QStringList> m_links;
};

} // namespace ostrel::install
