// libFuzzer target: extracts each input as an agent package into a fresh directory and aborts
// when anything lands outside it, a link leads out of it, or the sentinel beside it changes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <agent/extract_package.h>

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
    return QDir::cleanPath(path).startsWith(root + "/");
}

/** Every entry under root, without following links, stays inside; so does every link. */
void checkTree(const QString& root)
{
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        check(isInside(root, path), "entry", path);
        const QFileInfo info(path);
        if (!info.isSymLink())
            continue;
        const QString target = QFile::symLinkTarget(path);
        check(isInside(root, target) || target == root, "link", path + " -> " + target);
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
