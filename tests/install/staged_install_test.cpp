/*
 * Tests StagedInstall, which unpacks an agent package into a staging folder under the plug-in's
 * base directory and swaps its ostrel-agent folder in by renames. recover() and swapPending()
 * finish or undo a swap at the next start. The fixture gives every test a base that holds an old
 * agent plus an extra file, so a whole replacement can be told apart from a merge. install()
 * writes the zip before running a fresh StagedInstall. Tests check the return code and detail
 * text, the agent file's content, and that listing() shows only ostrel-agent, which means no
 * staging, aside or pending folder was left behind. Rename failures are injected through the
 * constructor's rename callback.
 */
#include <cstdio>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QPair>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <common/files.h>
#include <install/file_system.h>
#include <install/install_layout.h>
#include <install/staged_install.h>
#include <support/folder_link.h>
#include <support/peak_memory.h>
#include <support/stored_zip.h>
#include <support/tree_fingerprint.h>
#include <support/zip_builder.h>

using test::ZipEntry;

namespace {

/** The agent executable's path in a package and below the base directory. */
const QString kAgentName = QString("ostrel-agent") + ostrel::layout::kExecutableSuffix;
// Relative to the base directory. kAgentName carries the layout's executable suffix, so the file
// listing comparisons hold on every platform.
const QString kAgent = "ostrel-agent/" + kAgentName;

/** The agent executable as a package holds it: runnable. */
ZipEntry agentEntry(const QByteArray& content)
{
    // Mode 0755 marks the packaged agent as executable.
    return {kAgent, content, ZipEntry::File, 0755};
}

class StagedInstallTest: public ::testing::Test
{
protected:
    // Each test starts from a base under its own temporary directory; tests that need another file
    // system call makeBase again with their own root.
    void SetUp() override { makeBase(dir.path()); }

    // Lays out an installed agent at where/plugin. The agent file says "old agent", and
    // only-in-old exists only in this tree, so its absence after an install shows the folder was
    // replaced whole. The package path sits beside base, not inside it, so listing() never sees
    // it.
    void makeBase(const QString& where)
    {
        base = where + "/plugin";
        QDir().mkpath(base + "/ostrel-agent");
        write(base + "/" + kAgent, "old agent");
        write(base + "/ostrel-agent/only-in-old", "old");
        package = where + "/package.zip";
    }

    // Written as a void function because ASSERT_TRUE returns from the enclosing function on
    // failure; a short write counts as a failure.
    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
    }

    // Hidden and System are included so that the dot-named staging, aside and pending folders show
    // up; expecting exactly {"ostrel-agent"} proves none of them is left.
    QStringList listing() const
    {
        return QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
            | QDir::System);
    }

    int install(const QList<ZipEntry>& entries)
    {
        // EXPECT rather than ASSERT, because an ASSERT cannot sit in a function that returns a
        // value.
        EXPECT_TRUE(test::writeZip(package, entries));
        // Uses the default rename, so no failure is injected; detail receives the error message
        // when the code is not 0.
        return StagedInstall(base).install(package, &detail);
    }

    QTemporaryDir dir;
    QString base;
    QString package;
    std::string detail;
};

} // namespace

TEST_F(StagedInstallTest, TheAgentFolderIsReplacedWholeOrNotAtAll)
{
    // Fingerprint of the whole installed tree, compared after the failed install to show that
    // nothing in it changed.
    const QByteArray old = test::treeFingerprint(base + "/ostrel-agent");
    ZipEntry broken{kAgent, "new agent", ZipEntry::File, 0755, nullptr, true};
    ASSERT_TRUE(test::writeZip(package, {{"ostrel-agent/first", "written first"}, broken}));
    // Setting the broken entry's CRC field to 1 makes it fail its check after ostrel-agent/first
    // was already unpacked into staging, so a partial staging tree exists when the install gives
    // up with code 1.
    ASSERT_TRUE(test::forgeField(package, broken.name, "crc", 1));
    EXPECT_EQ(StagedInstall(base).install(package, &detail), 1);
    EXPECT_EQ(test::treeFingerprint(base + "/ostrel-agent"), old);
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"})); //< No staging directory left.

    // A good package then replaces the folder whole: first and only-in-old are both gone, and only
    // the agent remains.
    EXPECT_EQ(install({agentEntry("new agent")}), 0);
    EXPECT_EQ(QDir(base + "/ostrel-agent").entryList(QDir::Files), QStringList({kAgentName}));
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
}

TEST_F(StagedInstallTest, LinksAndJunctionsAtTheWorkingPathsAreNeverEntered)
{
    // What an earlier run or another local user may have left at each path that the plug-in
    // removes: a link (Windows: a junction) into a canary folder.
    const QString canary = dir.path() + "/canary";
    // The nested folder and the two marks make the fingerprint change if anything below the canary
    // is written, removed or recursed into.
    QDir().mkpath(canary + "/inside");
    write(canary + "/mark", "unchanged");
    write(canary + "/inside/mark", "unchanged");
    const QByteArray canaryBefore = test::treeFingerprint(canary);
    // The three dot-named working folders of a swap, and the agent's log folder.
    for (const char* name: {".ostrel-agent-staging", ".ostrel-agent-old", ".ostrel-agent-pending",
            "ostrel-agent-log"})
    {
        ASSERT_TRUE(test::linkFolder(base + "/" + name, canary)) << name;
    }
    // The results of install, recover and swapPending are not checked here, since they depend on
    // whether the platform lets the links be removed; only the canary and the agent file are
    // checked.
    const int installed = install({agentEntry("new agent")});
    StagedInstall(base).recover();
    StagedInstall(base).swapPending();
    ostrel::removePath(base + "/ostrel-agent-log"); //< As the agent's log does with one.
    // An unchanged canary shows that no step deleted or wrote through any of the links.
    EXPECT_EQ(test::treeFingerprint(canary), canaryBefore);
    QFile agent(base + "/" + kAgent);
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    const QByteArray content = agent.readAll();
    EXPECT_TRUE(content == "new agent" || content == "old agent") << content.constData();
    // Where links can be removed (not under Wine), they are, and the package goes in.
    if (!QFileInfo(base + "/.ostrel-agent-staging").exists())
    {
        EXPECT_EQ(installed, 0) << detail;
        EXPECT_EQ(content, "new agent");
        EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
    }
}

// Runs under tests/scripts/in_private_tmpfs.sh, in a mount namespace of its own: a folder that
// is a mount point cannot be renamed, as a running agent's folder cannot be on Windows.
TEST_F(StagedInstallTest, SmallFileSystemAFolderThatCannotMoveIsReplacedBeforeTheNextStart)
{
#if defined(_WIN32)
    GTEST_SKIP() << "uses a bind mount";
#else
    // Set by the script to its private mount; when it is empty, the test is running outside that
    // mount.
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    if (small.isEmpty())
        GTEST_SKIP() << "needs a mount namespace (tests/scripts/in_private_tmpfs.sh)";
    // The file system may still hold a tree from an earlier run, so that tree is cleared before
    // makeBase.
    QDir(small + "/pending").removeRecursively();
    makeBase(small + "/pending");
    const QByteArray folder = QFile::encodeName(base + "/ostrel-agent");
    // Binding the agent folder onto itself makes it a mount point without changing its content,
    // which the fingerprint taken next confirms.
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here";
    const QByteArray old = test::treeFingerprint(base + "/ostrel-agent");

    // The install reports success although the installed folder could not be moved: the old tree
    // stays in place and the new one waits in .ostrel-agent-pending.
    EXPECT_EQ(install({agentEntry("new agent")}), 0);
    EXPECT_EQ(test::treeFingerprint(base + "/ostrel-agent"), old);
    EXPECT_EQ(listing(), QStringList({".ostrel-agent-pending", "ostrel-agent"}));
    EXPECT_FALSE(StagedInstall(base).swapPending()); //< Still in use.

    // Once unmounted, the folder can move, so swapPending puts the pending folder in place and
    // only ostrel-agent is left.
    ASSERT_EQ(::umount(folder.constData()), 0);
    EXPECT_TRUE(StagedInstall(base).swapPending());
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
    EXPECT_EQ(QDir(base + "/ostrel-agent").entryList(QDir::Files), QStringList({kAgentName}));
#endif
}

TEST_F(StagedInstallTest, TheStagingFolderIsTheCurrentUsersAlone)
{
    const QString folder = dir.path() + "/private";
    // The checks below read back what the system recorded for the new folder.
    ASSERT_TRUE(ostrel::install::makePrivateDirectory(folder));
#if defined(_WIN32)
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Reads only the DACL and renders it as SDDL text, so it can be checked with string searches.
    ASSERT_EQ(GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(
        QDir::toNativeSeparators(folder).utf16()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
        nullptr, nullptr, &dacl, nullptr, &descriptor), static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
        DACL_SECURITY_INFORMATION, &text, nullptr));
    const QString sddl = QString::fromWCharArray(text);
    // Both the string and the descriptor are allocated by the system and must be freed with
    // LocalFree.
    LocalFree(text);
    LocalFree(descriptor);
    // Protected, two entries: the user (an S-1-5-... SID) and SYSTEM, nobody else. Wine keeps
    // the entries but not the flag that stops inheritance.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    EXPECT_TRUE(wine || sddl.startsWith("D:P")) << sddl.toStdString();
    // Each "(A;" opens an allow entry, so this requires exactly two of them.
    EXPECT_EQ(sddl.count("(A;"), 2) << sddl.toStdString();
    EXPECT_TRUE(sddl.contains(";;;SY)")) << sddl.toStdString();
#else
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
    // any of them being set fails the 0700 check.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
#endif
    // A path that already exists is refused rather than reused.
    EXPECT_FALSE(ostrel::install::makePrivateDirectory(folder)) << "made twice";
}

TEST_F(StagedInstallTest, EachFailingRenameOfTheSwapLeavesAWholeAgentAndSaysWhere)
{
    const QString installed = base + "/ostrel-agent";
    const QString aside = base + "/.ostrel-agent-old";
    const QString pending = base + "/.ostrel-agent-pending";
    const QString staged = base + "/.ostrel-agent-staging/ostrel-agent";
    // One swap scenario: which renames fail, the code expected from install, and the agent
    // expected in each folder afterwards.
    struct Case
    {
        const char* name;
        QList<QPair<QString, QString>> failing; //< Renames (from, to) that fail.
        int code;
        QByteArray agentAfter; //< In the installed folder; empty: none there.
        // Agent content expected in .ostrel-agent-pending; empty means no agent is there.
        QByteArray pendingAfter;
    };
    // Expected codes: 0 when only moving the installed folder aside fails and the new one is kept
    // pending; 10 when keeping it pending fails too; 8 when the staged folder cannot move in and
    // the old one goes back; 9 when putting the old one back also fails, which leaves it at
    // .ostrel-agent-old.
    const Case cases[] = {
        // The installed folder in use: the new one waits for the next start.
        {"installed-aside", {{installed, aside}}, 0, "old agent", "new agent"},
        {"installed-aside-and-keeping-it-pending", {{installed, aside}, {staged, pending}}, 10,
            "old agent", ""},
        {"staged-in", {{staged, installed}}, 8, "old agent", ""},
        // Nothing in place: the old agent waits aside and the next start puts it back.
        {"staged-in-and-restore", {{staged, installed}, {aside, installed}}, 9, "", ""},
    };
    for (const Case& c: cases)
    {
        // Rebuilds the base so every case starts from the same old agent, with nothing left over
        // from the case before.
        QDir(base).removeRecursively();
        makeBase(dir.path());
        // Fails only the listed (from, to) pairs and passes every other rename to the real
        // renamePath, so each case fails exactly the steps it names.
        const auto rename = [&c](const QString& from, const QString& to, QString* error) {
            if (c.failing.contains({from, to}))
            {
                *error = "injected failure";
                return false;
            }
            return ostrel::install::renamePath(from, to, error);
        };
        ASSERT_TRUE(test::writeZip(package, {agentEntry("new agent")}));
        // Cleared so that a message left by the previous case cannot satisfy the check below.
        detail.clear();
        EXPECT_EQ(StagedInstall(base, rename).install(package, &detail), c.code) << c.name;
        if (c.code != 0)
        {
            EXPECT_NE(detail.find("injected failure"), std::string::npos) << c.name << detail;
        }
        // A missing file reads as an empty array, which matches the table's empty "none there".
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        EXPECT_EQ(read(installed + "/" + kAgentName), c.agentAfter) << c.name;
        EXPECT_EQ(read(pending + "/" + kAgentName), c.pendingAfter) << c.name;
        EXPECT_FALSE(QFile::exists(base + "/.ostrel-agent-staging")) << c.name;
        // Whatever happened, the next start finds a whole agent, the old one or the new one.
        EXPECT_TRUE(StagedInstall(base).recover()) << c.name;
        EXPECT_TRUE(StagedInstall(base).swapPending()) << c.name;
        const QByteArray agent = read(installed + "/" + kAgentName);
        EXPECT_TRUE(agent == "old agent" || agent == "new agent") << c.name;
        EXPECT_EQ(listing(), QStringList({"ostrel-agent"})) << c.name;
    }
}

TEST_F(StagedInstallTest, WhatAnInterruptedUpdateLeftIsRepairedAtStart)
{
    // installedThere and asideThere choose which of ostrel-agent and .ostrel-agent-old a crash
    // left behind; after is the agent recover() must leave installed.
    struct Case { const char* name; bool installedThere; bool asideThere; QByteArray after; };
    // With only the aside folder, recover moves it back; with both folders, the installed one is
    // kept and the aside one removed; with no aside folder, there is nothing to change.
    const Case cases[] = {
        {"between-the-renames", false, true, "old agent"},
        {"before-the-old-one-went", true, true, "new agent"},
        {"nothing-to-repair", true, false, "new agent"},
    };
    for (const Case& c: cases)
    {
        QDir(base).removeRecursively();
        QDir().mkpath(base);
        if (c.asideThere)
        {
            QDir().mkpath(base + "/.ostrel-agent-old");
            write(base + "/.ostrel-agent-old/" + kAgentName, "old agent");
        }
        if (c.installedThere)
        {
            QDir().mkpath(base + "/ostrel-agent");
            write(base + "/" + kAgent, "new agent");
        }
        // A leftover staging folder is made in every case, so each case also checks that recover
        // removes it.
        QDir().mkpath(base + "/.ostrel-agent-staging/ostrel-agent");
        EXPECT_TRUE(StagedInstall(base).recover()) << c.name;
        QFile agent(base + "/" + kAgent);
        ASSERT_TRUE(agent.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_EQ(agent.readAll(), c.after) << c.name;
        EXPECT_EQ(listing(), QStringList({"ostrel-agent"})) << c.name;
    }
}

TEST_F(StagedInstallTest, APackageWithoutAnAgentFolderIsRefused)
{
    const QByteArray old = test::treeFingerprint(base + "/ostrel-agent");
    // The only entry is a file named ostrel-agent below another folder, which does not count as
    // the agent folder.
    EXPECT_EQ(install({{"other/ostrel-agent", "misplaced"}}), 6);
    EXPECT_EQ(detail, "The package holds no ostrel-agent folder.");
    EXPECT_EQ(test::treeFingerprint(base + "/ostrel-agent"), old);
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
}

TEST_F(StagedInstallTest, ASwapNeverRemovesTheOnlyWholeAgent)
{
    // A crash left the installed agent aside and nothing in its place; the next install's new
    // folder then fails to move in.
    ASSERT_TRUE(QDir().rename(base + "/ostrel-agent", base + "/.ostrel-agent-old"));
    const QString staged = base + "/.ostrel-agent-staging/ostrel-agent";
    // Fails every rename whose source is the staged folder, whatever its target, so neither moving
    // it in nor keeping it pending can succeed.
    const auto rename = [&](const QString& from, const QString& to, QString* error) {
        if (from == staged)
        {
            *error = "injected failure";
            return false;
        }
        return ostrel::install::renamePath(from, to, error);
    };
    ASSERT_TRUE(test::writeZip(package, {agentEntry("new agent")}));
    // Code 8, as in the staged-in case; the agent that the crash left aside is the one restored.
    EXPECT_EQ(StagedInstall(base, rename).install(package, &detail), 8);
    QFile agent(base + "/" + kAgent);
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    EXPECT_EQ(agent.readAll(), "old agent");
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
}

// Runs under tests/scripts/in_private_tmpfs.sh with a file system of its own (1 GiB), where six
// hundred thousand files are made quickly enough for a test.
TEST_F(StagedInstallTest, LargeUpdateOfSixHundredThousandEntriesTakesBoundedMemory)
{
    const QString disk = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    // A file system smaller than 900 MiB is taken to be one the script did not set up.
    if (disk.isEmpty() || QStorageInfo(disk).bytesTotal() < 900LL * 1024 * 1024)
        GTEST_SKIP() << "needs a file system of its own (tests/scripts/in_private_tmpfs.sh 1g)";
    if (!test::kPeakMemoryIsMeaningful)
        GTEST_SKIP() << "this build's memory figures say nothing of the plug-in's own";
    constexpr quint64 kEntries = 600000;
    // 64 MiB of peak resident growth, which the install must stay under.
    constexpr qint64 kBoundKib = 64 * 1024;
    makeBase(disk);
    // Index 0 is the agent, with file mode 0100755 (regular-file type bits plus 0755). Every other
    // index is an empty file in one of 600 folders chosen by index % 600, so index 599999 lands in
    // d599.
    ASSERT_TRUE(test::writeStoredZip(package, kEntries + 1, [](quint64 index) {
        return index == 0 ? test::StoredEntry{kAgent, "new agent", 9, 0100755}
            : test::StoredEntry{QString("ostrel-agent/d%1/f%2").arg(index % 600).arg(index), "",
                0};
    }));
    // Resetting the peak first makes the later peak reading cover only this install.
    ASSERT_TRUE(test::resetPeakMemory());
    const qint64 before = test::residentMemoryKib();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(StagedInstall(base).install(package, &detail), 0) << detail;
    // Growth is the peak during the install minus the resident memory measured before it.
    const qint64 growth = test::peakMemoryKib() - before;
    // Printed so that timing and memory appear in the test log even when the bound holds.
    std::printf("%llu entries unpacked and swapped in %lld ms; peak memory growth %lld KiB "
        "(bound %lld KiB)\n", kEntries + 1, static_cast<long long>(timer.elapsed()),
        static_cast<long long>(growth), static_cast<long long>(kBoundKib));
    EXPECT_LE(growth, kBoundKib);
    EXPECT_TRUE(QFile::exists(base + "/ostrel-agent/d599/f599999"));
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
}
