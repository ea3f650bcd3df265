/*
 * Holds a package's normalised entry names as a tree in flat arrays, so that a whole package can
 * be judged before anything is written. Nodes live in a vector and are addressed by their index,
 * with node 0, the root folder made at construction, never hashed. Every name and link target is
 * copied once into an arena of fixed-size chunks and referred to by start and length. A
 * linear-probing table of node indices, keyed by parent and case-folded name, lets add() find
 * names that differ only in letter case; resolveLink() walks link targets through the same tree
 * and declaredBytes() sums sizes from it.
 */
#include "package_tree.h"

#include <cstring>
#include <limits>

#include <QChar>

#include "entry_name.h"

namespace ostrel::install {

namespace {

// Arena::store relies on this: a text no longer than a chunk always fits in a fresh one.
constexpr int kChunkUnits = 1 << 16; //< A name or a target never passes it.
// A power of two, as are all later slot counts, so that a mask can stand in for a modulo.
constexpr quint64 kMinSlots = 1024;

bool isRooted(const QString& target)
{
    // Both slash kinds root a target, the Windows rule on every platform.
    return target.startsWith('/') || target.startsWith('\\');
}

QStringList partsOf(const QString& target)
{
    // Backslashes separate parts too; "a//b" keeps its empty part, which resolveLink skips.
    return QString(target).replace('\\', '/').split('/');
}

/** The code points of a text, case-folded, one at a time. */
class FoldedReader
{
public:
    explicit FoldedReader(QStringView text): m_text(text) {}

    bool next(char32_t* code)
    {
        if (m_at >= m_text.size())
            return false;
        // A surrogate pair becomes one code point; a lone surrogate is folded on its own.
        char32_t unit = m_text[m_at++].unicode();
        if (QChar::isHighSurrogate(unit) && m_at < m_text.size()
            && m_text[m_at].isLowSurrogate())
        {
            unit = QChar::surrogateToUcs4(static_cast<char16_t>(unit), m_text[m_at++].unicode());
        }
        *code = QChar::toCaseFolded(unit);
        return true;
    }

private:
    const QStringView m_text;
    qsizetype m_at = 0;
};

size_t foldedHash(QStringView text)
{
    // Each folded code point is xored in and the hash multiplied; names equal after folding hash
    // equal, which find() needs to meet case variants.
    size_t hash = 14695981039346656037ULL;
    FoldedReader reader(text);
    for (char32_t code = 0; reader.next(&code);)
        hash = (hash ^ code) * 1099511628211ULL;
    return hash;
}

bool foldedEqual(QStringView a, QStringView b)
{
    FoldedReader left(a);
    FoldedReader right(b);
    for (;;)
    {
        char32_t x = 0;
        char32_t y = 0;
        const bool more = left.next(&x);
        // One text ending before the other makes them unequal.
        if (more != right.next(&y))
            return false;
        if (!more)
            return true;
        if (x != y)
            return false;
    }
}

} // namespace

/** The UTF-16 text of every name and target, in chunks that never move once made. */
class PackageTree::Arena
{
public:
    /** Stores text; its start, or false where the arena would pass its bound. */
    bool store(QStringView text, quint32* start)
    {
        // kMaxNameUnits bounds the arena's memory over all names and targets together.
        if (m_units + text.size() > kMaxNameUnits)
            return false;
        // A text never spans two chunks: with 65530 units used, a 10-unit name opens a new chunk
        // and starts at 65536.
        if (m_chunks.empty() || m_used + text.size() > kChunkUnits)
        {
            m_chunks.emplace_back(new QChar[kChunkUnits]);
            m_used = 0;
        }
        *start = static_cast<quint32>((m_chunks.size() - 1) * kChunkUnits + m_used);
        std::memcpy(m_chunks.back().get() + m_used, text.data(),
            static_cast<size_t>(text.size()) * sizeof(QChar));
        m_used += static_cast<int>(text.size());
        m_units += text.size();
        return true;
    }

    QStringView at(quint32 start, quint32 length) const
    {
        return QStringView(m_chunks[start / kChunkUnits].get() + start % kChunkUnits,
            static_cast<qsizetype>(length));
    }

private:
    // Chunks are never reallocated, so views returned by at() stay valid while more text is
    // stored.
    std::vector<std::unique_ptr<QChar[]>> m_chunks;
    int m_used = 0;
    qint64 m_units = 0;
};

PackageTree::PackageTree(): m_arena(std::make_unique<Arena>())
{
    m_nodes.push_back(NodeData{kNone, 0, 0, Kind::Directory, 0, 0, 0});
    m_slots.assign(kMinSlots, kNone);
}

PackageTree::~PackageTree() = default;

void PackageTree::reserve(quint64 nodes)
{
    quint64 wanted = kMinSlots;
    // Doubled until twice the nodes, capped at 2^31: reserve(3000) gives 8192 slots.
    while (wanted < nodes * 2 && wanted < (1ULL << 31))
        wanted *= 2;
    // The table only grows here.
    if (wanted <= m_slots.size())
        return;
    m_slots.assign(static_cast<size_t>(wanted), kNone);
    // Every node is hashed again, as its slot depends on the mask.
    for (Node node = 1; node < count(); ++node)
        index(node);
}

QStringView PackageTree::nameOf(Node node) const
{
    return m_arena->at(m_nodes[node].name, m_nodes[node].nameLength);
}

void PackageTree::index(Node node)
{
    const size_t mask = m_slots.size() - 1;
    // The parent is mixed in so that one name in different folders lands in different places.
    size_t slot = (foldedHash(nameOf(node)) ^ (m_nodes[node].parent * 0x9E3779B97F4A7C15ULL))
        & mask;
    // An empty slot always turns up, as make() grows the table before it passes three quarters
    // full.
    while (m_slots[slot] != kNone)
        slot = (slot + 1) & mask;
    m_slots[slot] = node;
}

void PackageTree::grow()
{
    m_slots.assign(m_slots.size() * 2, kNone);
    for (Node node = 1; node < count(); ++node)
        index(node);
}

PackageTree::Node PackageTree::find(Node parent, QStringView name) const
{
    const size_t mask = m_slots.size() - 1;
    // Nodes are never removed, so a probe run has no holes and may stop at the first empty slot.
    for (size_t slot = (foldedHash(name) ^ (parent * 0x9E3779B97F4A7C15ULL)) & mask;
        m_slots[slot] != kNone; slot = (slot + 1) & mask)
    {
        const Node node = m_slots[slot];
        // The match is case-folded, so a variant in another case is returned too; callers compare
        // the exact name to tell a clash.
        if (m_nodes[node].parent == parent && foldedEqual(nameOf(node), name))
            return node;
    }
    return kNone;
}

PackageTree::Node PackageTree::make(Node parent, QStringView name, Kind kind)
{
    quint32 start = 0;
    // Once the arena is full, every later make() fails too.
    if (m_namesTooLong || !m_arena->store(name, &start))
    {
        m_namesTooLong = true;
        return kNone;
    }
    if ((count() + 1) * 4 > m_slots.size() * 3) //< Past three quarters: twice the slots.
        grow();
    // mode, entry and size start at zero; folders made only as parents of deeper entries keep them
    // so.
    m_nodes.push_back(NodeData{parent, start, static_cast<quint16>(name.size()), kind, 0, 0, 0});
    index(count() - 1);
    return count() - 1;
}

PackageTree::Added PackageTree::add(const QStringList& path, Kind kind, quint64 declaredSize,
    quint32 mode, quint32 entry, const QString& linkTarget)
{
    if (path.isEmpty())
        return kind == Kind::Directory ? Added::Ok : Added::Clash; //< The agent folder itself.
    Node at = kFolder;
    for (int depth = 0; depth + 1 < path.size(); ++depth)
    {
        // A missing parent folder is made as a plain folder.
        const Node existing = find(at, path[depth]);
        if (existing == kNone)
            at = make(at, path[depth], Kind::Directory);
        else if (m_nodes[existing].kind != Kind::Directory || nameOf(existing) != path[depth])
            return Added::Clash; //< Through a file or link, or the same folder in another case.
        else
            at = existing;
        if (at == kNone)
            return Added::NamesTooLong;
    }
    const Node existing = find(at, path.last());
    if (existing != kNone)
    {
        // A repeated folder entry is accepted and leaves the first node unchanged; a repeated file
        // or link clashes.
        return kind == Kind::Directory && m_nodes[existing].kind == Kind::Directory
            && nameOf(existing) == path.last() ? Added::Ok : Added::Clash;
    }
    const Node node = make(at, path.last(), kind);
    if (node == kNone)
        return Added::NamesTooLong;
    NodeData& data = m_nodes[node];
    // Only the low 16 bits of mode are kept.
    data.mode = static_cast<quint16>(mode);
    data.entry = entry;
    data.size = declaredSize;
    if (kind == Kind::Link)
    {
        quint32 start = 0;
        if (!m_arena->store(linkTarget, &start))
        {
            m_namesTooLong = true;
            return Added::NamesTooLong;
        }
        data.size = m_links.size(); //< A link's own ordinal: where its target is.
        m_links.push_back(node);
        m_targets.push_back(start);
        // Targets are kept as start and length pairs, two values per link ordinal.
        m_targets.push_back(static_cast<quint32>(linkTarget.size()));
    }
    return Added::Ok;
}

QStringList PackageTree::pathOf(Node node) const
{
    QStringList path;
    for (; node != kFolder && node != kNone; node = m_nodes[node].parent)
        path.prepend(nameOf(node).toString());
    return path;
}

QString PackageTree::targetOf(Node link) const
{
    const size_t ordinal = static_cast<size_t>(m_nodes[link].size);
    // For a link, size holds its ordinal, not a byte count.
    return m_arena->at(m_targets[2 * ordinal], m_targets[2 * ordinal + 1]).toString();
}

bool PackageTree::resolveLink(Node link, Node* resolved) const
{
    if (m_nodes[link].kind != Kind::Link)
        return false;
    QString target = targetOf(link);
    if (isRooted(target))
        return false;
    Node at = m_nodes[link].parent; //< A target is read from the link's folder.
    QStringList todo = partsOf(target);
    int hops = 0;
    while (!todo.isEmpty())
    {
        const QString part = todo.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            if (at == kFolder)
                return false; //< Above the agent folder, whatever follows.
            at = m_nodes[at].parent;
            continue;
        }
        // Each named part must be an acceptable component and is looked up only inside a folder.
        if (judgeComponent(part) != NameVerdict::Ok || m_nodes[at].kind != Kind::Directory)
            return false;
        const Node step = find(at, part);
        if (step == kNone || nameOf(step) != part)
            return false; //< Dangling, or there only in another letter case.
        if (m_nodes[step].kind == Kind::File && !todo.isEmpty())
            return false; //< A file is no folder to pass through.
        if (m_nodes[step].kind != Kind::Link)
        {
            at = step;
            continue;
        }
        target = targetOf(step);
        // The hop bound ends loops such as a link to a link back to the first.
        if (++hops > kMaxLinkHops || isRooted(target))
            return false;
        // The target's parts go before the remaining ones and are read from the current folder: at
        // a/b, a link l with target "../c/f" leads to a/c/f.
        todo = partsOf(target) + todo;
    }
    *resolved = at;
    return true;
}

bool PackageTree::declaredBytes(bool withLinkCopies, qint64* bytes) const
{
    constexpr quint64 kMax = static_cast<quint64>(std::numeric_limits<qint64>::max());
    quint64 total = 0;
    const auto add = [&](quint64 size) {
        // Checked before adding, so the sum never passes the largest qint64.
        if (size > kMax - total)
            return false;
        total += size;
        return true;
    };
    for (const NodeData& node: m_nodes)
    {
        if (node.kind == Kind::File && !add(node.size))
            return false;
    }
    if (withLinkCopies)
    {
        for (const Node link: m_links)
        {
            Node target = kNone;
            // A link that resolves to a file adds that file's size once more: a 10-byte file and
            // one link to it give 20; links to folders and links that do not resolve add nothing.
            if (resolveLink(link, &target) && m_nodes[target].kind == Kind::File
                && !add(m_nodes[target].size))
            {
                return false;
            }
        }
    }
    *bytes = static_cast<qint64>(total);
    return true;
}

} // namespace ostrel::install
