/*
 * Tests extractPackage by building small zip archives with QuaZip and unpacking them into a fresh
 * destination that sits beside a sentinel folder no extraction may touch. writeZip marks each
 * entry as a file or a link through its external attributes. The fixture's extract writes the
 * archive, may copy it as a fuzzer seed, then runs the extraction. The tests expect 0 for success,
 * 2 for an unusable destination, 1 for an archive that cannot be read, and 5 for a refused entry
 * or link.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <agent/extract_package.h>

namespace {

constexpr quint32 kLinkAttributes = 0xA1FF0000;
constexpr quint32 kFileAttributes = 0x81A40000;

struct Entry
{
    QString name;
    QByteArray data;
    bool link = false;
};

void writeZip(const QString& path, const QList<Entry>& entries)
{
    QuaZip zip(path);
    ASSERT_TRUE(zip.open(QuaZip::mdCreate));
    for (const Entry& entry: entries)
    {
        QuaZipFile file(&zip);
        QuaZipNewInfo info(entry.name);
        // Only the external attributes tell a link from a file; the data is written the same way
        // in both cases, so for a link it becomes the target text, as "target.sh" does in the link
        // test.
        info.externalAttr = entry.link ? kLinkAttributes : kFileAttributes;
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, info));
        file.write(entry.data);
        file.close();
    }
    zip.close();
}

class ExtractPackage: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sentinel lies one level above the destination's contents, so an entry that climbs
        // out of the destination would land there, and sentinelContents would show it.
        root = dir.path() + "/dest";
        sentinel = dir.path() + "/sentinel";
        QDir().mkpath(root);
        QDir().mkpath(sentinel);
        archive = dir.path() + "/package.zip";
    }

    int extract(const QList<Entry>& entries)
    {
        writeZip(archive, entries);
        // The seed copy is taken before extracting, so archives that the extraction refuses become
        // seeds too.
        keepAsFuzzSeed();
        return extractPackage(archive.toStdString(), root.toStdString());
    }

    /** With OSTREL_FUZZ_CORPUS set, the small archives of these tests seed the fuzzer. */
    void keepAsFuzzSeed() const
    {
        // Shared by every test in the process, so each seed gets a distinct name: seed-1.zip,
        // seed-2.zip and so on.
        static int serial = 0;
        const QString corpus = qEnvironmentVariable("OSTREL_FUZZ_CORPUS");
        // Archives of 64 KiB or more are never kept as seeds.
        if (!corpus.isEmpty() && QFileInfo(archive).size() < 64 * 1024)
        {
            QDir().mkpath(corpus);
            QFile::copy(archive, QString("%1/seed-%2.zip").arg(corpus).arg(++serial));
        }
    }

    // QDir::System makes broken links count too, so a dangling link left in the sentinel would
    // still show.
    QStringList sentinelContents() const { return QDir(sentinel).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System); }

    QTemporaryDir dir;
    QString root;
    QString sentinel;
    QString archive;
};

} // namespace

TEST_F(ExtractPackage, WritesNestedFilesWithoutDirectoryEntries)
{
    // "empty-dir/" ends in a slash and has no data, so it must come out as a directory, while a/b
    // and ostrel-agent exist only as parents of files.
    EXPECT_EQ(extract({{"ostrel-agent/ostrel-agent", "binary"}, {"a/b/c.txt", "deep"},
        {"empty-dir/", ""}}), 0);
    QFile agent(root + "/ostrel-agent/ostrel-agent");
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    EXPECT_EQ(agent.readAll(), "binary");
    EXPECT_TRUE(QFileInfo(root + "/a/b/c.txt").isFile());
    EXPECT_TRUE(QFileInfo(root + "/empty-dir").isDir());
}

TEST_F(ExtractPackage, StreamsLargeFilesExactly)
{
    // 5 * 16384 + 123 = 82043 bytes, so the content spans several 16 KiB blocks and ends partway
    // through one; every byte must come out unchanged.
    QByteArray big(5 * 16384 + 123, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    EXPECT_EQ(extract({{"big.bin", big}}), 0);
    QFile file(root + "/big.bin");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), big);
}

TEST_F(ExtractPackage, ArchiveAndDestinationProblems)
{
    // With root/missing absent it returns 2, even though no archive exists yet at this point.
    EXPECT_EQ(extractPackage(archive.toStdString(), (root + "/missing").toStdString()), 2);
    EXPECT_FALSE(QFile::exists(archive)); //< Not even looked at.
    QFile notZip(archive);
    ASSERT_TRUE(notZip.open(QIODevice::WriteOnly));
    notZip.write("this is not a zip archive");
    notZip.close();
    // Bytes that are not a zip archive give 1.
    EXPECT_EQ(extractPackage(archive.toStdString(), root.toStdString()), 1);
    // An empty archive succeeds and leaves the destination empty.
    EXPECT_EQ(extract({}), 0);
    EXPECT_TRUE(QDir(root).isEmpty());
}

TEST_F(ExtractPackage, LinksAreMadeAfterFilesAndCapped)
{
    // The link entry comes before its target in the archive, yet the link resolves, because links
    // are made only after all files.
    EXPECT_EQ(extract({{"bin/run", "target.sh", true}, {"bin/target.sh", "#!/bin/sh"}}), 0);
    EXPECT_EQ(QFileInfo(root + "/bin/run").symLinkTarget(), QFileInfo(root + "/bin/target.sh").absoluteFilePath());

    // A second run rewrites the files, then fails on the existing link.
    QFile::remove(root + "/bin/target.sh");
    // Since target.sh was removed first, its return shows that the rerun wrote the files before it
    // reached the link, which by then already exists and makes the run return 5.
    EXPECT_EQ(extractPackage(archive.toStdString(), root.toStdString()), 5);
    EXPECT_TRUE(QFile::exists(root + "/bin/target.sh"));
}

TEST_F(ExtractPackage, LinkTargetLengthLimit)
{
    // Linux refuses link targets beyond PATH_MAX, so the cap shows in whether the file after
    // the link entry is still written: yes at 16384 bytes, no at 16385.
    const QByteArray exact = QByteArray(16384 - 2, 'x').prepend("./");
    extract({{"exact", exact, true}, {"after", "written"}});
    EXPECT_TRUE(QFile::exists(root + "/after"));
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    EXPECT_EQ(extract({{"over", exact + "y", true}, {"after", "written"}}), 5);
    EXPECT_FALSE(QFile::exists(root + "/after"));
}

TEST_F(ExtractPackage, UnsafeNamesAndTargetsAreRefused)
{
    // Each case carries a name, so a failed expectation says which archive caused it.
    struct Case { const char* name; QList<Entry> entries; };
    const Case cases[] = {
        {"dotdot-name", {{"../sentinel/evil", "x"}}},
        {"dotdot-inside", {{"a/../../sentinel/evil", "x"}}},
        {"backslash-dotdot", {{"a\\..\\..\\sentinel\\evil", "x"}}},
        {"absolute-name", {{QDir(sentinel).absoluteFilePath("evil"), "x"}}},
        {"drive-letter", {{"C:/evil", "x"}}},
        {"absolute-link", {{"link", QDir(sentinel).absolutePath().toUtf8(), true}}},
        {"climbing-link", {{"link", "../sentinel", true}}},
        {"write-through-link", {{"link", ".", true}, {"link/../x", "x"}}},
    };
    for (const Case& c: cases)
    {
        // The destination is recreated for every case, so nothing left by one case can affect the
        // next.
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        EXPECT_EQ(extract(c.entries), 5) << c.name;
        EXPECT_TRUE(sentinelContents().isEmpty()) << c.name;
    }
}

TEST_F(ExtractPackage, NeverWritesThroughAnExistingLink)
{
    // A link planted where the archive's directory would go must stop the extraction with 5,
    // instead of creating the file inside the sentinel.
    ASSERT_TRUE(QFile::link(sentinel, root + "/ostrel-agent"));
    EXPECT_EQ(extract({{"ostrel-agent/ostrel-agent", "x"}}), 5);
    EXPECT_TRUE(sentinelContents().isEmpty());
    // This link dangles: writing through plain would create sentinel/file, so the sentinel stays
    // empty only if the link is refused.
    ASSERT_TRUE(QFile::link(sentinel + "/file", root + "/plain"));
    EXPECT_EQ(extract({{"plain", "x"}}), 5);
    EXPECT_TRUE(sentinelContents().isEmpty());
}
