/*
 * Follows link paths component by component against a table of links, as the file system would
 * once the links exist. Links are kept in a hash keyed by their normalised path. resolveLink() and
 * resolve() both come down to walk(), which keeps the current directory as a list and puts a met
 * link's target in front of the components still to go.
 */
#include "link_resolver.h"

bool LinkResolver::isAbsolute(const QString& path)
{
    // The drive-letter form counts too, so "C:x" is absolute even without a separator.
    return path.startsWith('/') || path.startsWith('\\')
        || (path.size() >= 2 && path[1] == ':' && path[0].isLetter());
}

QStringList LinkResolver::components(const QString& path)
{
    return QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts);
}

void LinkResolver::addLink(const QString& path, const QString& target)
{
    m_links.insert(components(path).join('/'), target);
}

bool LinkResolver::resolveLink(const QString& linkPath, QString* resolved) const
{
    // An unknown linkPath gives an empty target, which resolves to the link's own directory.
    const QString target = m_links.value(components(linkPath).join('/'));
    if (isAbsolute(target))
        return false;
    QStringList parent = components(linkPath);
    if (!parent.isEmpty())
        parent.removeLast();
    return walk(parent, components(target), resolved);
}

bool LinkResolver::resolve(const QString& path, QString* resolved) const
{
    return !isAbsolute(path) && walk({}, components(path), resolved);
}

bool LinkResolver::walk(QStringList at, QStringList todo, QString* resolved) const
{
    // Hops count every link followed during the whole walk, not per component.
    int hops = 0;
    while (!todo.isEmpty())
    {
        const QString part = todo.takeFirst();
        if (part == ".")
            continue;
        if (part == "..")
        {
            if (at.isEmpty())
                return false; //< Above the root: the tree is left, whatever follows.
            at.removeLast();
            continue;
        }
        at << part;
        const auto link = m_links.constFind(at.join('/'));
        if (link == m_links.constEnd())
            continue;
        if (++hops > kMaxHops || isAbsolute(link.value()))
            return false;
        // Example: for a/l with l -> "../b", at becomes [a], then [], then [b], so the result is
        // "b".
        at.removeLast(); //< A target is read from the link's own directory.
        todo = components(link.value()) + todo;
    }
    if (resolved)
        *resolved = at.join('/');
    return true;
}
