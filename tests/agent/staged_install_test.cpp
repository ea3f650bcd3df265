/*
 * Tests StagedInstall, which puts a package's ostrel-agent folder into a plugin base directory.
 * The fixture fills the base with an old agent folder of two files, writes the package with
 * test::writeZip, and runs install, which returns a code and fills detail. The tests check several
 * things. A failed install leaves the old folder exactly as it was. Leftovers at the working names
 * .ostrel-agent-staging, .ostrel-agent-old and .ostrel-agent-pending are removed without being
 * followed. A folder that cannot be renamed is replaced later through swapPending.
 * makePrivateDirectory grants access only to the current user.
 */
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
#include <QFile>
#include <QTemporaryDir>

#include <agent/platform.h>
#include <agent/staged_install.h>
#include <support/tree_fingerprint.h>
#include <support/zip_builder.h>

using test::ZipEntry;

namespace {

class StagedInstallTest: public ::testing::Test
{
protected:
    void SetUp() override { makeBase(dir.path()); }

    // Also used by the tmpfs test to build the same old folder on another file system; only-in-old
    // shows whether an install merges into the old folder or replaces it.
    void makeBase(const QString& where)
    {
        base = where + "/plugin";
        QDir().mkpath(base + "/ostrel-agent");
        write(base + "/ostrel-agent/ostrel-agent", "old agent");
        write(base + "/ostrel-agent/only-in-old", "old");
        package = where + "/package.zip";
    }

    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        // A short write fails the assertion just as a failed open does.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
    }

    QStringList listing() const
    {
        // Hidden is needed to see the dot-named working folders, and System to see links among
        // them.
        return QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
            | QDir::System);
    }

    int install(const QList<ZipEntry>& entries)
    {
        EXPECT_TRUE(test::writeZip(package, entries));
        // A fresh StagedInstall is built for each call, so nothing carries over between installs
        // except what is on disk.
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
    // The fingerprint covers the whole tree, so any file that the failed install adds, changes or
    // removes in the old folder would change it.
    const QByteArray old = test::treeFingerprint(base + "/ostrel-agent");
    ZipEntry broken{"ostrel-agent/ostrel-agent", "new agent", ZipEntry::File, 0755, nullptr, true};
    ASSERT_TRUE(test::writeZip(package, {{"ostrel-agent/first", "written first"}, broken}));
    // The forged CRC belongs to the second entry only, so the install fails partway through the
    // package after the first entry, and it must return 1 without touching the old folder.
    ASSERT_TRUE(test::forgeField(package, broken.name, "crc", 1));
    EXPECT_EQ(StagedInstall(base).install(package, &detail), 1);
    EXPECT_EQ(test::treeFingerprint(base + "/ostrel-agent"), old);
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"})); //< No staging directory left.

    // A second, intact package then installs in the same base.
    EXPECT_EQ(install({{"ostrel-agent/ostrel-agent", "new agent"}}), 0);
    // only-in-old is gone, so the new folder replaced the old one rather than being merged into
    // it.
    EXPECT_EQ(QDir(base + "/ostrel-agent").entryList(QDir::Files), QStringList({"ostrel-agent"}));
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
}

TEST_F(StagedInstallTest, LeftoversAtTheWorkingPathsGoWithoutBeingFollowed)
{
#if defined(_WIN32)
    GTEST_SKIP() << "QFile::link makes shell shortcuts on Windows, which nothing follows";
#endif
    const QString sentinel = dir.path() + "/sentinel";
    QDir().mkpath(sentinel);
    write(sentinel + "/mark", "unchanged");
    // What an earlier run or another local user may have left: links into the sentinel, a
    // directory with files, a plain file.
    ASSERT_TRUE(QFile::link(sentinel, base + "/.ostrel-agent-staging"));
    ASSERT_TRUE(QFile::link(sentinel, base + "/.ostrel-agent-old"));
    // This stale pending folder must not be taken for the new agent: the installed file has to
    // read "new agent".
    QDir().mkpath(base + "/.ostrel-agent-pending/ostrel-agent");
    write(base + "/.ostrel-agent-pending/ostrel-agent/x", "stale");

    EXPECT_EQ(install({{"ostrel-agent/ostrel-agent", "new agent"}}), 0);
    QFile agent(base + "/ostrel-agent/ostrel-agent");
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    EXPECT_EQ(agent.readAll(), "new agent");
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
    EXPECT_EQ(QDir(sentinel).entryList(QDir::Files), QStringList({"mark"}));
}

// Runs under tests/scripts/in_private_tmpfs.sh, in a mount namespace of its own: a folder that
// is a mount point cannot be renamed, as a running agent's folder cannot be on Windows.
TEST_F(StagedInstallTest, SmallFileSystemAFolderThatCannotMoveIsReplacedBeforeTheNextStart)
{
#if defined(_WIN32)
    GTEST_SKIP() << "uses a bind mount";
#else
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    if (small.isEmpty())
        GTEST_SKIP() << "needs a mount namespace (tests/scripts/in_private_tmpfs.sh)";
    // Clearing what an earlier run left makes the test repeatable on the same small file system.
    QDir(small + "/pending").removeRecursively();
    makeBase(small + "/pending");
    const QByteArray folder = QFile::encodeName(base + "/ostrel-agent");
    // Binding the folder onto itself makes it a mount point, which rename refuses; where the
    // environment forbids the mount, the test is skipped rather than failed.
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here";
    const QByteArray old = test::treeFingerprint(base + "/ostrel-agent");

    // Install still returns 0: the new folder waits as .ostrel-agent-pending, and the old folder
    // keeps its exact contents.
    EXPECT_EQ(install({{"ostrel-agent/ostrel-agent", "new agent"}}), 0);
    EXPECT_EQ(test::treeFingerprint(base + "/ostrel-agent"), old);
    EXPECT_EQ(listing(), QStringList({".ostrel-agent-pending", "ostrel-agent"}));
    EXPECT_FALSE(StagedInstall(base).swapPending()); //< Still in use.

    // Once unmounted, the folder can be renamed, so swapPending moves the pending folder into
    // place and no extra entry remains.
    ASSERT_EQ(::umount(folder.constData()), 0);
    EXPECT_TRUE(StagedInstall(base).swapPending());
    EXPECT_EQ(listing(), QStringList({"ostrel-agent"}));
    EXPECT_EQ(QDir(base + "/ostrel-agent").entryList(QDir::Files), QStringList({"ostrel-agent"}));
#endif
}

TEST_F(StagedInstallTest, TheStagingFolderIsTheCurrentUsersAlone)
{
    const QString folder = dir.path() + "/private";
    // The folder is created here and its rights are then read back: the DACL on Windows, the mode
    // elsewhere.
    ASSERT_TRUE(ostrel::platform::makePrivateDirectory(folder));
#if defined(_WIN32)
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(
        QDir::toNativeSeparators(folder).utf16()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
        nullptr, nullptr, &dacl, nullptr, &descriptor), static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
        DACL_SECURITY_INFORMATION, &text, nullptr));
    const QString sddl = QString::fromWCharArray(text);
    LocalFree(text);
    LocalFree(descriptor);
    // Protected, two entries: the user (an S-1-5-... SID) and SYSTEM, nobody else. Wine keeps
    // the entries but not the flag that stops inheritance.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    EXPECT_TRUE(wine || sddl.startsWith("D:P")) << sddl.toStdString();
    // Counting "(A;" counts access-allowed entries: exactly two, one of which ends in SY, the SDDL
    // name of SYSTEM.
    EXPECT_EQ(sddl.count("(A;"), 2) << sddl.toStdString();
    EXPECT_TRUE(sddl.contains(";;;SY)")) << sddl.toStdString();
#else
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    // Only the owner's read, write and search bits may be set; masking with 07777 also catches
    // setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
#endif
    // A second call on the now existing folder must return false, so the function succeeds only
    // for a folder it created.
    EXPECT_FALSE(ostrel::platform::makePrivateDirectory(folder)) << "made twice";
}
