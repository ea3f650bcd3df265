#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>
#include <QStringView>

namespace ostrel::install {

/**
 * The agent folder of a package as it will stand on disk, built before anything is written from
 * the entries' normalised paths below that folder, in archive order: what each path is, what its
 * files declare, and where its links lead. Two entries for one path, paths that differ only in
 * letter case (one path on Windows), and anything below a file or a link are refused, so that no
 * entry is ever written through another one.
 *
 * Compact by design, so that memory stays bounded whatever the package: a node per path (32
 * bytes: its parent, its own name in a shared arena, its kind, mode, size and archive entry), an
 * open-addressed index of node numbers, and the names of all nodes and link targets in one arena
 * of at most kMaxNameUnits UTF-16 units. Nodes are numbered in the order they are made, so a
 * folder always comes before what it holds.
 */
class PackageTree
{
public:
    enum class Kind: quint8
    {
        Directory = 0, //< Named by an entry, or by the path of one.
        File = 1, //< A regular file's entry.
        Link = 2, //< A symbolic link's entry; its target as stored.
    };
    /** A node's number; the agent folder itself is kFolder. */
    using Node = quint32;
    static constexpr Node kFolder = 0;
    static constexpr Node kNone = 0xFFFFFFFF;
    /** Links followed at most while resolving one; Linux gives up after 40 as well. */
    static constexpr int kMaxLinkHops = 40;
    /** All names and link targets together, in UTF-16 units (16 MiB). */
    static constexpr qint64 kMaxNameUnits = 8 * 1024 * 1024;

    /** What add() made of an entry. */
    enum class Added: int
    {
        Ok = 0, //< Registered (or a folder named again).
        Clash = 1, //< The same path, one in another letter case, or a path through a file or link.
        NamesTooLong = 2, //< The names of the package pass kMaxNameUnits.
    };

    PackageTree();
    ~PackageTree();
    PackageTree(const PackageTree&) = delete;
    PackageTree& operator=(const PackageTree&) = delete;

    /** Sizes the index for about this many nodes at once, instead of growing it step by step. */
    void reserve(quint64 nodes);

    /** Registers an entry (path below the agent folder), the archive's entry number entry. */
    Added add(const QStringList& path, Kind kind, quint64 declaredSize, quint32 mode,
        quint32 entry, const QString& linkTarget = {});

    /** Nodes, the agent folder's included. */
    Node count() const { return static_cast<Node>(m_nodes.size()); }
    Kind kindOf(Node node) const { return m_nodes[node].kind; }
    quint64 sizeOf(Node node) const { return m_nodes[node].size; }
    quint32 modeOf(Node node) const { return m_nodes[node].mode; }
    /** The archive's entry number of a file (or link); those of the files rise with the node. */
    quint32 entryOf(Node node) const { return m_nodes[node].entry; }
    /** The path below the agent folder, as the package spells it. */
    QStringList pathOf(Node node) const;

    /** The links, in archive order. */
    const std::vector<Node>& links() const { return m_links; }
    /** A link's target as stored. */
    QString targetOf(Node link) const;

    /**
     * Where the link leads, as the file system will resolve it below the agent folder: false
     * unless every step names something that the package holds under exactly that name (no
     * dangling step, no other letter case), nothing climbs above the agent folder, no file is
     * passed through and at most kMaxLinkHops links are followed.
     */
    bool resolveLink(Node link, Node* resolved) const;

    /**
     * The bytes that the files declare, each link counted as a copy of the file it leads to
     * where withLinkCopies (Windows unpacks links so); false when the sum passes 2^63 - 1.
     */
    bool declaredBytes(bool withLinkCopies, qint64* bytes) const;

private:
    struct NodeData
    {
        Node parent;
        quint32 name; //< Where its name starts in the arena.
        quint16 nameLength;
        Kind kind;
        quint16 mode;
        quint32 entry;
        quint64 size;
    };
    class Arena;

    QStringView nameOf(Node node) const;
    /** The child of parent named name in any letter case; kNone where there is none. */
    Node find(Node parent, QStringView name) const;
    Node make(Node parent, QStringView name, Kind kind);
    void index(Node node);
    void grow();

    std::deque<NodeData> m_nodes;
    std::vector<Node> m_slots; //< Open addressing; kNone where empty.
    std::vector<Node> m_links;
    std::vector<quint32> m_targets; //< Arena start of each link's target; its length follows.
    std::unique_ptr<Arena> m_arena;
    bool m_namesTooLong = false;
};

} // namespace ostrel::install
