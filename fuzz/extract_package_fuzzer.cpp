// libFuzzer target: extracts each input as an agent package into a fresh directory and aborts
// when anything lands outside its agent folder, a path or link resolves (as the file system
// resolves it) outside that folder, or the sentinel beside the directory changes.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <install/extract_package.h>

namespace {

void check(bool condition, const char* what, const QString& path = {})
{
    if (condition)
        return;
    std::fprintf(stderr, "extraction escaped: %s %s\n", what, path.toLocal8Bit().constData());
    std::abort();
}

bool isInside(const QString& root, const QString& path)
{
    return path == root || path.startsWith(root + "/");
}

/**
 * Where a link leads as the file system resolves it: the canonical path of its target, or for a
 * dangling link that of the deepest part of the target that exists, with the rest appended
 * (which then must not climb). Empty when that cannot be told.
 */
QString resolvedTarget(const QString& link)
{
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), buffer, PATH_MAX);
    if (length < 0)
        return {};
    const QString target = QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
    const QString canonical = QFileInfo(link).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    QStringList rest = (target.startsWith('/') ? target : QFileInfo(link).path() + "/" + target)
        .split('/', Qt::SkipEmptyParts);
    QStringList missing;
    while (!rest.isEmpty())
    {
        const QString existing = QFileInfo("/" + rest.join('/')).canonicalFilePath();
        // The file system stops at the first missing part, whatever follows it.
        if (!existing.isEmpty())
            return missing.contains("..") ? existing : existing + "/" + missing.join('/');
        missing.prepend(rest.takeLast());
    }
    return {};
}

/** Only the agent folder is written, and everything in it, links followed by the file system,
 * stays in it. */
void checkTree(const QString& root)
{
    const QString folder = root + "/ostrel-agent";
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        check(isInside(folder, path), "outside the agent folder", path);
        const QFileInfo info(path);
        check(isInside(canonicalFolder, info.canonicalFilePath()) || info.canonicalFilePath().isEmpty(),
            "canonical path", path + " = " + info.canonicalFilePath());
        if (info.isSymLink())
        {
            const QString target = resolvedTarget(path);
            check(!target.isEmpty() && isInside(canonicalFolder, QDir::cleanPath(target)), "link",
                path + " -> " + target);
        }
    }
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&)
{
}

} // namespace

// Qt warns about every entry name it refuses ("Broken filename..."); that is expected here.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTemporaryDir base;
    const QString root = base.path() + "/dest";
    const QString sentinel = base.path() + "/sentinel";
    QDir().mkpath(root);
    QDir().mkpath(sentinel);
    QFile mark(sentinel + "/mark");
    mark.open(QIODevice::WriteOnly);
    mark.write("unchanged");
    mark.close();
    const QString archive = base.path() + "/input.zip";
    QFile input(archive);
    input.open(QIODevice::WriteOnly);
    input.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    input.close();

    extractPackage(archive.toStdString(), root.toStdString());

    checkTree(root);
    const QStringList beside = QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
        | QDir::Hidden | QDir::System);
    check(beside == QStringList({"dest", "input.zip", "sentinel"}), "beside the destination",
        beside.join(", "));
    check(QDir(sentinel).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
        == QStringList({"mark"}), "sentinel directory", sentinel);
    QFile reread(sentinel + "/mark");
    check(reread.open(QIODevice::ReadOnly) && reread.readAll() == "unchanged", "sentinel file");
    return 0;
}
