#include "package_tree.h"

#include <limits>

#include "entry_name.h"

namespace ostrel::install {

namespace {

bool isRooted(const QString& target)
{
    return target.startsWith('/') || target.startsWith('\\');
}

QStringList partsOf(const QString& target)
{
    return QString(target).replace('\\', '/').split('/');
}

} // namespace

bool PackageTree::add(const QStringList& path, Kind kind, quint64 declaredSize,
    const QString& linkTarget)
{
    if (path.isEmpty())
        return kind == Kind::Directory; //< The agent folder itself.
    for (int depth = 1; depth < path.size(); ++depth)
    {
        const QString exact = path.mid(0, depth).join('/');
        const auto existing = m_nodes.constFind(keyOf(exact));
        if (existing == m_nodes.constEnd())
            m_nodes.insert(keyOf(exact), Node{Kind::Directory, exact, 0, {}});
        else if (existing->kind != Kind::Directory || existing->exact != exact)
            return false; //< Through a file or link, or the same folder in another case.
    }
    const QString exact = path.join('/');
    const auto existing = m_nodes.constFind(keyOf(exact));
    if (existing != m_nodes.constEnd())
        return kind == Kind::Directory && existing->kind == Kind::Directory && existing->exact == exact;
    m_nodes.insert(keyOf(exact), Node{kind, exact, declaredSize, linkTarget});
    if (kind == Kind::Link)
        m_links << path;
    return true;
}

const PackageTree::Node* PackageTree::find(const QString& exact) const
{
    const auto node = m_nodes.constFind(keyOf(exact));
    return node != m_nodes.constEnd() && node->exact == exact ? &*node : nullptr;
}

PackageTree::Kind PackageTree::kindOf(const QStringList& path) const
{
    const Node* node = find(path.join('/'));
    return node ? node->kind : Kind::Directory;
}

QString PackageTree::targetOf(const QStringList& link) const
{
    const Node* node = find(link.join('/'));
    return node ? node->target : QString();
}

bool PackageTree::resolveLink(const QStringList& path, QStringList* resolved) const
{
    const Node* link = find(path.join('/'));
    if (!link || link->kind != Kind::Link || isRooted(link->target))
        return false;
    QStringList at = path.mid(0, path.size() - 1); //< A target is read from the link's folder.
    QStringList todo = partsOf(link->target);
    int hops = 0;
    while (!todo.isEmpty())
    {
        const QString part = todo.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            if (at.isEmpty())
                return false; //< Above the agent folder, whatever follows.
            at.removeLast();
            continue;
        }
        if (judgeComponent(part) != NameVerdict::Ok)
            return false;
        at << part;
        const Node* step = find(at.join('/'));
        if (!step)
            return false; //< Dangling, or there only in another letter case.
        if (step->kind == Kind::File && !todo.isEmpty())
            return false; //< A file is no folder to pass through.
        if (step->kind != Kind::Link)
            continue;
        if (++hops > kMaxLinkHops || isRooted(step->target))
            return false;
        at.removeLast();
        todo = partsOf(step->target) + todo;
    }
    *resolved = at;
    return true;
}

bool PackageTree::declaredBytes(bool withLinkCopies, qint64* bytes) const
{
    constexpr quint64 kMax = static_cast<quint64>(std::numeric_limits<qint64>::max());
    quint64 total = 0;
    const auto add = [&](quint64 size) {
        if (size > kMax - total)
            return false;
        total += size;
        return true;
    };
    for (const Node& node: m_nodes)
    {
        if (node.kind == Kind::File && !add(node.size))
            return false;
    }
    if (withLinkCopies)
    {
        for (const QStringList& link: m_links)
        {
            QStringList resolved;
            const Node* target = resolveLink(link, &resolved) ? find(resolved.join('/')) : nullptr;
            if (target && target->kind == Kind::File && !add(target->size))
                return false;
        }
    }
    *bytes = static_cast<qint64>(total);
    return true;
}

} // namespace ostrel::install
