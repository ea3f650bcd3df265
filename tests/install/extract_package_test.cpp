/*
 * Tests extractPackage, which unpacks a zip archive into a destination folder and returns a
 * numeric code, and can also write a reason into a string. In these tests, 0 means success, 1 a
 * broken archive, 2 a missing destination, 4 a write or space failure, and 5 a refused package,
 * whose reason the tests read from detail. Only entries under "ostrel-agent/" are written, and
 * anything else in the archive is skipped. The fixture places a dest folder beside a sentinel
 * folder that must stay empty. Table tests reset dest before each case and write the archive
 * through test::writeZip, optionally keeping small archives as fuzzing seeds.
 */
#include <csignal>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <install/extract_package.h>
#include <support/folder_link.h>
#include <support/zip_builder.h>
#if !defined(_WIN32)
#include <support/child_process.h>
#endif

using test::ZipEntry;

namespace {

class ExtractPackage: public ::testing::Test
{
protected:
    // The QTemporaryDir member is created fresh for each test. Escaping names aim at sentinel:
    // from dest, "ostrel-agent/a/../../../sentinel/evil" climbs out of ostrel-agent, then out of
    // dest, then into sentinel.
    void SetUp() override
    {
        root = dir.path() + "/dest";
        sentinel = dir.path() + "/sentinel";
        QDir().mkpath(root);
        QDir().mkpath(sentinel);
        archive = dir.path() + "/package.zip";
    }

    // Because writeZip is checked with EXPECT rather than ASSERT, extraction still runs if writing
    // the archive fails.
    int extract(const QList<ZipEntry>& entries)
    {
        EXPECT_TRUE(test::writeZip(archive, entries));
        keepAsFuzzSeed();
        return extractAgain();
    }

    // Re-extracts the archive already on disk, for tests that forge its bytes or extract into the
    // same folder twice.
    int extractAgain() { return extractPackage(archive.toStdString(), root.toStdString(), &detail); }

    /** With OSTREL_FUZZ_CORPUS set, the small archives of these tests seed the fuzzer. */
    void keepAsFuzzSeed() const
    {
        // The counter is shared by every test in the process, so seed file names do not collide
        // within a run.
        static int serial = 0;
        const QString corpus = qEnvironmentVariable("OSTREL_FUZZ_CORPUS");
        // Only archives under 64 KiB are copied, and only when the environment variable is set.
        if (!corpus.isEmpty() && QFileInfo(archive).size() < 64 * 1024)
        {
            QDir().mkpath(corpus);
            QFile::copy(archive, QString("%1/seed-%2.zip").arg(corpus).arg(++serial));
        }
    }

    void resetRoot()
    {
        QDir(root).removeRecursively();
        QDir().mkpath(root);
    }

    QStringList sentinelContents() const
    {
        // QDir::System is included so special file-system entries count as contents too, not only
        // plain files and folders.
        return QDir(sentinel).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    }

    QByteArray content(const QString& relative) const
    {
        QFile file(root + "/" + relative);
        // A missing file reads as "<missing>", so a failed expectation shows that the file is
        // absent rather than an empty value.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir;
    QString root;
    QString sentinel;
    QString archive;
    std::string detail;
};

} // namespace

// The folders a/b are created even though the archive has no entries for them, and an explicit
// directory entry yields an empty folder.
TEST_F(ExtractPackage, WritesTheAgentFolderWithoutDirectoryEntries)
{
    EXPECT_EQ(extract({{"ostrel-agent/ostrel-agent", "binary"}, {"ostrel-agent/a/b/c.txt", "deep"},
        {"ostrel-agent/empty-dir/", "", ZipEntry::Directory, 0755}}), 0);
    EXPECT_EQ(content("ostrel-agent/ostrel-agent"), "binary");
    EXPECT_EQ(content("ostrel-agent/a/b/c.txt"), "deep");
    EXPECT_TRUE(QFileInfo(root + "/ostrel-agent/empty-dir").isDir());
}

TEST_F(ExtractPackage, StreamsLargeFilesExactly)
{
    // The size 5 × 16384 + 123 = 82043 bytes is not a multiple of 16384, and the byte pattern
    // varies, so a lost, repeated or truncated piece would show up.
    QByteArray big(5 * 16384 + 123, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    EXPECT_EQ(extract({{"ostrel-agent/big.bin", big}}), 0);
    EXPECT_EQ(content("ostrel-agent/big.bin"), big);
}

TEST_F(ExtractPackage, ArchiveAndDestinationProblems)
{
    // The destination is missing and the archive does not exist yet, and the result is still 2:
    // the destination is judged first.
    EXPECT_EQ(extractPackage(archive.toStdString(), (root + "/missing").toStdString()), 2);
    EXPECT_FALSE(QFile::exists(archive)); //< Not even looked at.
    QFile notZip(archive);
    ASSERT_TRUE(notZip.open(QIODevice::WriteOnly));
    notZip.write("this is not a zip archive");
    notZip.close();
    EXPECT_EQ(extractAgain(), 1);
    // An empty archive succeeds and writes nothing at all.
    EXPECT_EQ(extract({}), 0);
    EXPECT_TRUE(QDir(root).isEmpty());
}

TEST_F(ExtractPackage, OnlyTheAgentFolderIsWritten)
{
    // A top-level file, a plain file named exactly "ostrel-agent", "other/x" and a top-level link
    // are all skipped, and skipping them is not an error.
    EXPECT_EQ(extract({{"libostrel_service_plugin.so", "replaced"}, {"ostrel-agent", "a file"},
        {"other/x", "x"}, test::link("up", ".."), {"ostrel-agent/kept", "kept"}}), 0);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
        QStringList{"ostrel-agent"});
    EXPECT_EQ(content("ostrel-agent/kept"), "kept");
}

TEST_F(ExtractPackage, ModesAreRestoredWithoutSpecialBitsAndDirectoriesAre0755)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps no Unix modes";
#endif
    // A mode of 04777 is expected to come out as 0755, losing setuid and group and other write.
    // 0755 and 0640 stay as they are, and folders get 0755. The User flags match the Owner flags
    // because the test process owns the files.
    EXPECT_EQ(extract({{"ostrel-agent/bin/helper", "#!/bin/sh", ZipEntry::File, 0755},
        {"ostrel-agent/bin/setuid", "x", ZipEntry::File, 04777},
        {"ostrel-agent/data.txt", "x", ZipEntry::File, 0640}}), 0);
    const auto mode = [this](const QString& relative) {
        return static_cast<int>(QFileInfo(root + "/" + relative).permissions());
    };
    using P = QFileDevice;
    const int rwxr_xr_x = P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadUser | P::WriteUser
        | P::ExeUser | P::ReadGroup | P::ExeGroup | P::ReadOther | P::ExeOther;
    EXPECT_EQ(mode("ostrel-agent/bin/helper"), rwxr_xr_x);
    EXPECT_EQ(mode("ostrel-agent/bin/setuid"), rwxr_xr_x); //< Not setuid, no group or other write.
    EXPECT_EQ(mode("ostrel-agent/data.txt"),
        P::ReadOwner | P::WriteOwner | P::ReadUser | P::WriteUser | P::ReadGroup);
    EXPECT_EQ(mode("ostrel-agent/bin"), rwxr_xr_x);
    EXPECT_EQ(mode("ostrel-agent"), rwxr_xr_x);
}

TEST_F(ExtractPackage, LinksAreMadeAfterFilesAndCapped)
{
    // The link entry comes before its target in the archive and still resolves, because links are
    // made after files.
    EXPECT_EQ(extract({test::link("ostrel-agent/bin/run", "target.sh"),
        {"ostrel-agent/bin/target.sh", "#!/bin/sh"}}), 0);
#if defined(_WIN32)
    EXPECT_EQ(content("ostrel-agent/bin/run"), "#!/bin/sh"); //< A copy of what it leads to.
#else
    EXPECT_EQ(QFileInfo(root + "/ostrel-agent/bin/run").symLinkTarget(),
        QFileInfo(root + "/ostrel-agent/bin/target.sh").absoluteFilePath());
#endif

    // Into the same directory a second time, the agent folder is there already: a clash, which
    // refuses the package before anything is written again (no file is removed and rewritten).
    QFile::remove(root + "/ostrel-agent/bin/target.sh");
    // target.sh is not recreated, which shows that the clash with the existing agent folder stops
    // the package before any write.
    EXPECT_EQ(extractAgain(), 5);
    EXPECT_EQ(detail, "ostrel-agent: is there already (another name for it?)");
    EXPECT_FALSE(QFile::exists(root + "/ostrel-agent/bin/target.sh"));
}

TEST_F(ExtractPackage, LinkTargetLengthLimit)
{
    // Linux refuses link targets beyond PATH_MAX, so the cap shows in whether the file after
    // the link entry is still written: yes at 16384 bytes (the link itself then fails), no at
    // 16385 (refused before anything is written). Both lead to that file, "./" after "./".
    const QByteArray exact = QByteArray("./").repeated(8189) + "/after";
    // 2 × 8189 = 16378 bytes, plus 6 for "/after", gives 16384.
    ASSERT_EQ(exact.size(), 16384);
    extract({test::link("ostrel-agent/exact", exact), {"ostrel-agent/after", "written"}});
    EXPECT_EQ(content("ostrel-agent/after"), "written");
    resetRoot();
    // Adding one leading "." makes 16385 bytes, which exceeds the cap, so the whole package is
    // refused and "after" is never written.
    EXPECT_EQ(extract({test::link("ostrel-agent/over", "." + exact),
        {"ostrel-agent/after", "written"}}), 5);
    EXPECT_FALSE(QFile::exists(root + "/ostrel-agent/after"));

    // All targets wait in memory until the files are written: 1 MiB of them at the most.
    QList<ZipEntry> many{{"ostrel-agent/after", "written"}};
    // 2 × 497 + 6 = 1000 bytes per target. 1049 × 1000 = 1,049,000 exceeds 1 MiB (1,048,576
    // bytes), while 1048 × 1000 = 1,048,000 does not.
    const QByteArray thousand = QByteArray("./").repeated(497) + "/after";
    for (int i = 0; i < 1049; ++i) //< 1,049 targets of 1,000 bytes pass 1 MiB.
        many << test::link(QString("ostrel-agent/l%1").arg(i), thousand);
    resetRoot();
    EXPECT_EQ(extract(many), 5);
    // Even the plain file listed before the links is absent, so the refusal came before anything
    // was written.
    EXPECT_TRUE(QDir(root).isEmpty());
    many.removeLast();
    resetRoot();
    EXPECT_EQ(extract(many), 0) << "1,048 targets are within the bound";
}

TEST_F(ExtractPackage, UnsafeNamesAndLinksAreRefused)
{
    struct Case { const char* name; QList<ZipEntry> entries; int code; };
    const QByteArray sentinelPath = QDir(sentinel).absolutePath().toUtf8();
    // Names are read lexically before any link exists. A case with code 0 shows that an entry
    // which normalises to a path outside the agent folder is skipped, not refused. Code 5 is
    // expected for names or link targets that leave the folder, loop, dangle, pass through a file,
    // or differ in letter case from the file they point to.
    const Case cases[] = {
        // Stays inside the package: read as "sentinel/evil", outside the agent folder.
        {"dotdot-name", {{"ostrel-agent/../sentinel/evil", "x"}}, 6},
        {"dotdot-inside", {{"ostrel-agent/a/../../../sentinel/evil", "x"}}, 5},
        {"backslash-dotdot", {{"ostrel-agent\\..\\..\\sentinel\\evil", "x"}}, 5},
        {"absolute-name", {{QDir(sentinel).absoluteFilePath("evil"), "x"}}, 5},
        {"drive-letter", {{"C:/evil", "x"}}, 5},
        {"absolute-link", {test::link("ostrel-agent/link", sentinelPath)}, 5},
        {"climbing-link", {test::link("ostrel-agent/link", "../../sentinel")}, 5},
        {"link-to-folder-parent", {test::link("ostrel-agent/link", "..")}, 5},
        // The file's name reads "x", outside the agent folder; the link leads to the folder.
        {"write-through-link", {test::link("ostrel-agent/link", "."),
            {"ostrel-agent/link/../../x", "x"}}, 0},
        {"write-below-link", {test::link("ostrel-agent/link", "."), {"ostrel-agent/link/x", "x"}},
            5},
        {"chain-through-link-directory", {test::link("ostrel-agent/a/b", ".."),
            test::link("ostrel-agent/up", "a/b/..")}, 5},
        {"chain-peek", {test::link("a/b", ".."), test::link("ostrel-agent/a/b", "."),
            test::link("ostrel-agent/peek", "a/b/../..")}, 5},
        {"link-to-link-that-leaves", {test::link("ostrel-agent/l1", "l2"),
            test::link("ostrel-agent/l2", "../..")}, 5},
        {"three-link-chain", {test::link("ostrel-agent/x", "y"), test::link("ostrel-agent/y", "z"),
            test::link("ostrel-agent/z", "../../sentinel")}, 5},
        {"link-loop", {test::link("ostrel-agent/p", "q"), test::link("ostrel-agent/q", "p")}, 5},
        {"dangling-link", {test::link("ostrel-agent/l", "missing")}, 5},
        {"link-in-another-case", {{"ostrel-agent/bin/helper", "x"},
            test::link("ostrel-agent/h", "Bin/helper")}, 5},
        {"link-through-a-file", {{"ostrel-agent/f", "x"}, test::link("ostrel-agent/l", "f/..")}, 5},
    };
    // Whatever the code, sentinel must stay empty and dest may hold nothing but the agent folder.
    for (const Case& c: cases)
    {
        resetRoot();
        EXPECT_EQ(extract(c.entries), c.code) << c.name;
        EXPECT_TRUE(sentinelContents().isEmpty()) << c.name;
        const QStringList written = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_TRUE(written.isEmpty() || written == QStringList{"ostrel-agent"}) << c.name;
        if (c.code == 5)
        {
            EXPECT_TRUE(written.isEmpty()) << c.name << ": judged before anything is written";
        }
    }
}

TEST_F(ExtractPackage, NamesAreNormalisedOnceAndWindowsNamesRefusedEverywhere)
{
    // A null writtenAs means the entry must be refused. Otherwise it gives the normalised path
    // where the payload should land. "ostrel-agent" plus 62 "/d" plus "/f" is 64 parts, which is
    // accepted, while 63 "/d" makes 65 parts, which is refused.
    struct Case { const char* name; QString entry; const char* writtenAs; };
    const Case cases[] = {
        {"dot-component", "ostrel-agent/a/./b", "ostrel-agent/a/b"},
        {"dot-slash-prefix", "./ostrel-agent/c", "ostrel-agent/c"},
        {"double-slash", "ostrel-agent//d", "ostrel-agent/d"},
        {"dotdot-that-stays", "ostrel-agent/x/../e", "ostrel-agent/e"},
        {"looks-like-a-device", "ostrel-agent/CONFIG", "ostrel-agent/CONFIG"},
        {"hidden-and-double-dot", "ostrel-agent/.a..b", "ostrel-agent/.a..b"},
        {"trailing-dot", "ostrel-agent/a.", nullptr},
        {"trailing-space", "ostrel-agent/b ", nullptr},
        {"dot-at-folder-end", "ostrel-agent/dir./x", nullptr},
        {"stream", "ostrel-agent/x.txt:stream", nullptr},
        {"default-stream", "ostrel-agent/y::$DATA", nullptr},
        {"device", "ostrel-agent/CON", nullptr},
        {"device-lower-case", "ostrel-agent/nul", nullptr},
        {"device-with-extension", "ostrel-agent/aux.txt", nullptr},
        {"device-space-extension", "ostrel-agent/con .txt", nullptr},
        {"com-port", "ostrel-agent/COM1", nullptr},
        {"lpt-port", "ostrel-agent/lpt9.log", nullptr},
        {"com-superscript", QString("ostrel-agent/COM") + QChar(0x00B9), nullptr},
        {"less-than", "ostrel-agent/a<b", nullptr},
        {"greater-than", "ostrel-agent/a>b", nullptr},
        {"quote", "ostrel-agent/a\"b", nullptr},
        {"pipe", "ostrel-agent/a|b", nullptr},
        {"question-mark", "ostrel-agent/a?b", nullptr},
        {"asterisk", "ostrel-agent/a*b", nullptr},
        {"control-character", "ostrel-agent/tab\tname", nullptr},
        {"64-parts-deep", "ostrel-agent" + QString("/d").repeated(62) + "/f",
            "ostrel-agent/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/"
            "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/f"},
        {"65-parts-deep", "ostrel-agent" + QString("/d").repeated(63) + "/f", nullptr},
    };
    for (const Case& c: cases)
    {
        resetRoot();
        // A valid agent file goes along with each entry, so an empty dest after a refusal shows
        // that the whole package was refused, not just the one entry.
        const int code = extract({{"ostrel-agent/agent", "binary"}, {c.entry, "payload"}});
        if (c.writtenAs)
        {
            EXPECT_EQ(code, 0) << c.name;
            EXPECT_EQ(content(c.writtenAs), "payload") << c.name;
            continue;
        }
        EXPECT_EQ(code, 5) << c.name;
        EXPECT_TRUE(QDir(root).isEmpty()) << c.name << ": nothing written";
        EXPECT_NE(detail.find("is refused"), std::string::npos) << c.name << ": " << detail;
        // A link target is judged by the same rules.
        resetRoot();
        // mid(13) drops the 13 characters of "ostrel-agent/", which turns the refused name into a
        // link target relative to the agent folder.
        EXPECT_EQ(extract({{"ostrel-agent/agent", "binary"},
            test::link("ostrel-agent/link", c.entry.mid(13).toUtf8())}), 5) << c.name;
    }
}

TEST_F(ExtractPackage, EntriesThatDifferOnlyInLetterCaseAreOneEntry)
{
    struct Case { const char* name; QList<ZipEntry> entries; };
    // Names equal apart from letter case count as one entry, including a file that clashes with a
    // folder of the same name. "Ostrel-Agent/y" is not the agent folder, so it is skipped and the
    // result is 0.
    const Case cases[] = {
        {"file-twice", {{"ostrel-agent/a", "1"}, {"ostrel-agent/a", "2"}}},
        {"file-case", {{"ostrel-agent/Readme", "1"}, {"ostrel-agent/README", "2"}}},
        {"folder-case", {{"ostrel-agent/Dir/a", "1"}, {"ostrel-agent/dir/b", "2"}}},
        {"link-over-file", {{"ostrel-agent/a", "1"}, test::link("ostrel-agent/A", "a")}},
        {"file-where-a-folder-is", {{"ostrel-agent/d/x", "1"}, {"ostrel-agent/d", "2"}}},
        {"agent-folder-case", {{"ostrel-agent/x", "1"}, {"Ostrel-Agent/y", "2"}}},
    };
    for (const Case& c: cases)
    {
        resetRoot();
        const int code = extract(c.entries);
        // The agent folder is named exactly; another case of it is simply outside.
        EXPECT_EQ(code, QByteArray(c.name) == "agent-folder-case" ? 0 : 5) << c.name;
        if (code == 5)
        {
            EXPECT_TRUE(QDir(root).isEmpty()) << c.name;
        }
    }
}

TEST_F(ExtractPackage, LinksThatStayInsideResolveThroughEachOther)
{
    // "via" resolves as l/../l/libx.so, then lib/libx.so, then libx.so.1, then libx.so.1.2, so
    // reading through it yields "library".
    EXPECT_EQ(extract({{"ostrel-agent/lib/libx.so.1.2", "library"},
        test::link("ostrel-agent/lib/libx.so.1", "libx.so.1.2"),
        test::link("ostrel-agent/lib/libx.so", "libx.so.1"), test::link("ostrel-agent/l", "lib"),
        test::link("ostrel-agent/via", "l/../l/libx.so")}), 0);
    EXPECT_EQ(content("ostrel-agent/via"), "library");
}

TEST_F(ExtractPackage, NeverWritesThroughAnExistingLink)
{
    // The agent folder already exists as a link to sentinel. A second case then places, inside a
    // real agent folder, a file link that leads to sentinel/file. Both must give 5 and leave
    // sentinel empty.
    ASSERT_TRUE(test::linkFolder(root + "/ostrel-agent", sentinel));
    EXPECT_EQ(extract({{"ostrel-agent/ostrel-agent", "x"}}), 5);
    EXPECT_TRUE(sentinelContents().isEmpty());
#if !defined(_WIN32)
    QFile::remove(root + "/ostrel-agent");
    QDir().mkpath(root + "/ostrel-agent");
    ASSERT_TRUE(QFile::link(sentinel + "/file", root + "/ostrel-agent/plain"));
    EXPECT_EQ(extract({{"ostrel-agent/plain", "x"}}), 5);
    EXPECT_TRUE(sentinelContents().isEmpty());
#endif
}

TEST_F(ExtractPackage, ANameTheFileSystemTakesForAnEarlierOneIsRefused)
{
#if !defined(_WIN32)
    GTEST_SKIP() << "short (8.3) names are Windows' own";
#else
    // The short name that the file system gives the long one, in a fresh folder of its own as
    // the staging folder is.
    const QString longName = "longname-library.dll";
    QDir().mkpath(dir.path() + "/probe");
    QFile probe(dir.path() + "/probe/" + longName);
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.close();
    // GetShortPathNameW gives the 8.3 form of the probe's path. If there is none, or it equals the
    // long name, the test skips.
    wchar_t shortPath[MAX_PATH] = {};
    GetShortPathNameW(QDir::toNativeSeparators(probe.fileName()).toStdWString().c_str(),
        shortPath, MAX_PATH);
    const QString shortName = QFileInfo(QString::fromWCharArray(shortPath)).fileName();
    if (shortName.isEmpty() || shortName == longName)
        GTEST_SKIP() << "this volume makes no short names";
    // The second entry's name is the short name of the first, so on disk it would land on the same
    // file. The package is refused, and the first content is kept.
    EXPECT_EQ(extract({{"ostrel-agent/" + longName, "first"},
        {"ostrel-agent/" + shortName, "second"}}), 5);
    EXPECT_EQ(QString::fromStdString(detail),
        "ostrel-agent/" + shortName + ": is there already (another name for it?)");
    EXPECT_EQ(content("ostrel-agent/" + longName), "first");
#endif
}

TEST_F(ExtractPackage, LyingOrBrokenEntriesAreArchiveErrors)
{
    // Twelve bytes repeated 1000 times gives 12,000 bytes.
    const QByteArray data = QByteArray("agent bytes ").repeated(1000);
    struct Case { const char* name; const char* field; quint32 value; const char* password; };
    const Case cases[] = {
        {"crc-mismatch", "crc", 0x12345678, nullptr},
        {"yields-more-than-declared", "size", 100, nullptr},
        {"encrypted", nullptr, 0, "secret"},
    };
    for (const Case& c: cases)
    {
        resetRoot();
        ZipEntry entry{"ostrel-agent/ostrel-agent", data, ZipEntry::File, 0755, c.password, true};
        ASSERT_TRUE(test::writeZip(archive, {entry}));
        if (c.field)
        {
            // forgeField rewrites one header field of the written archive: a wrong CRC, or a
            // declared size of 100 that is smaller than what the data yields.
            ASSERT_TRUE(test::forgeField(archive, entry.name, c.field, c.value));
        }
        keepAsFuzzSeed();
        EXPECT_EQ(extractAgain(), 1) << c.name;
    }
}

TEST_F(ExtractPackage, AWriteThatFailsIsAWriteErrorNamingTheCause)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a file-size limit is a Linux resource limit";
#else
    // The file-size limit ends the 10,000-byte file after 4,096 bytes; only a child process
    // carries the limit.
    ASSERT_TRUE(test::writeZip(archive, {{"ostrel-agent/ostrel-agent", QByteArray(10000, 'a')}}));
    // The limit is set in a child process so it does not bind the test process. SIGXFSZ is ignored
    // so that an oversized write fails with an error instead of ending the process.
    const test::ChildResult child = test::runInChild([this] {
        std::signal(SIGXFSZ, SIG_IGN);
        test::limitFileSize(4096);
        std::string reason;
        const int code = extractPackage(archive.toStdString(), root.toStdString(), &reason);
        return test::ChildResult{code, reason};
    });
    // The reason is the entry name followed by the system's error text, and the first 4096 bytes
    // remain on disk.
    EXPECT_EQ(child.code, 4);
    EXPECT_EQ(child.text, "ostrel-agent/ostrel-agent: File too large");
    EXPECT_EQ(QFileInfo(root + "/ostrel-agent/ostrel-agent").size(), 4096);
#endif
}

// Runs under tests/scripts/in_private_tmpfs.sh, which mounts a small file system of its own.
TEST_F(ExtractPackage, SmallFileSystemRefusesWhatDoesNotFit)
{
    // tests/scripts/in_private_tmpfs.sh sets this variable, and without it the test is skipped.
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    if (small.isEmpty())
        GTEST_SKIP() << "needs a small file system (tests/scripts/in_private_tmpfs.sh)";
    root = small + "/extract";
    QDir().mkpath(root);
    ASSERT_TRUE(test::writeZip(archive, {{"ostrel-agent/ostrel-agent", "tiny"},
        {"outside/not-counted", "x"}}));
    // The agent entry declares 100 MiB, and the outside entry declares nearly 4 GiB without being
    // counted, since it lies outside the agent folder.
    ASSERT_TRUE(test::forgeField(archive, "ostrel-agent/ostrel-agent", "size", 100 * 1024 * 1024));
    ASSERT_TRUE(test::forgeField(archive, "outside/not-counted", "size", 0xFFFFFFF0));
    // Free space is measured in whole MiB before extraction, matching the figure the reason should
    // quote.
    const qint64 freeMb = QStorageInfo(root).bytesAvailable() / (1024 * 1024);
    EXPECT_EQ(extractAgain(), 4);
    EXPECT_TRUE(QDir(root).isEmpty());
    EXPECT_EQ(detail, QString("The agent needs 100 MB, but only %1 MB are free (64 MB are kept "
        "in reserve).").arg(freeMb).toStdString());

    // ZIP64 entries that each declare 2^62 bytes: one does not fit; two or more overflow any
    // sum. Refused before a byte is written.
    struct Case { const char* name; int entries; const char* reason; };
    // 2^62 bytes is 2^62 / 2^20 = 2^42 = 4398046511104 MiB. Two such entries sum to 2^63, which
    // exceeds the largest signed 64-bit value.
    const Case cases[] = {
        {"one", 1, "The agent needs 4398046511104 MB"},
        {"two", 2, "The package declares more bytes than any disk holds."},
        {"many", 9, "The package declares more bytes than any disk holds."},
    };
    for (const Case& c: cases)
    {
        QList<test::StoredEntry> entries;
        for (int i = 0; i < c.entries; ++i)
            entries << test::StoredEntry{QString("ostrel-agent/huge%1").arg(i), "x", 1ULL << 62};
        ASSERT_TRUE(test::writeStoredZip(archive, entries));
        const qint64 before = QStorageInfo(root).bytesAvailable();
        detail.clear();
        EXPECT_EQ(extractAgain(), 4) << c.name;
        // rfind with position 0 can only match at the start, so this checks that detail begins
        // with the expected reason.
        EXPECT_EQ(detail.rfind(c.reason, 0), 0u) << c.name << ": " << detail;
        EXPECT_TRUE(QDir(root).isEmpty()) << c.name;
        // Unchanged free space shows that nothing was written or reserved before the refusal.
        EXPECT_EQ(QStorageInfo(root).bytesAvailable(), before) << c.name;
    }
    // The extract folder sits on the small file system, outside the fixture's temporary directory,
    // so it is removed here.
    QDir(root).removeRecursively();
}
