#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

/**
 * Resolves paths inside one directory tree the way the file system will once a set of symbolic
 * links exists in it: each component in turn, a link replaced by its target from the link's own
 * directory, links to links and links through link directories included. Paths are relative to
 * the tree's root, with "/" separators. A resolution that leaves the tree at any step, meets an
 * absolute target or follows more than kMaxHops links fails.
 */
class LinkResolver
{
public:
    static constexpr int kMaxHops = 40; //< Linux gives up after 40 links as well (ELOOP).

    /** A link at path (relative to the root) pointing to target, as stored in the package. */
    void addLink(const QString& path, const QString& target);
    bool isLink(const QString& path) const { return m_links.contains(path); }

    /** Where the link at linkPath leads; false when that is outside the tree. */
    bool resolveLink(const QString& linkPath, QString* resolved) const;

    /** Where path leads with every link on it followed; false when outside the tree. */
    bool resolve(const QString& path, QString* resolved) const;

    /** Splits on "/" and "\", dropping empty components. */
    static QStringList components(const QString& path);

    /** Rooted in either system's way: "/x", "\x" or "C:x". */
    static bool isAbsolute(const QString& path);

private:
    bool walk(QStringList at, QStringList todo, QString* resolved) const;

    QHash<QString, QString> m_links;
};
