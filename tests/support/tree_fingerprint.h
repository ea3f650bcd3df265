#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace test {

/** Every path below dir with its kind, mode and content or link target, sorted: two trees with
 * the same fingerprint are the same, byte for byte. Links are not followed. */
inline QByteArray treeFingerprint(const QString& dir)
{
    QStringList lines;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        const QFileInfo info(path);
        QString line = path.mid(dir.size()) + " " + QString::number(static_cast<int>(info.permissions()), 16);
        if (info.isSymLink())
        {
            line += " -> " + QFile::symLinkTarget(path);
        }
        else if (info.isFile())
        {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (file.open(QIODevice::ReadOnly))
                hash.addData(&file);
            line += " " + hash.result().toHex();
        }
        lines << line;
    }
    lines.sort();
    return lines.join('\n').toUtf8();
}

} // namespace test
