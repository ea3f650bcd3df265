// One installation of a package as the plug-in makes it: unpacked into a staging directory
// inside the base directory, put on the disk and swapped into place. With --no-flush the same
// steps without putting anything on the disk, to compare with tools that do not either.
// Prints "ms=<elapsed> code=<result>".
//   ostrel-bench-unpack [--no-flush] ARCHIVE BASE_DIRECTORY

#include <cstdio>
#include <cstring>
#include <string>

#include <QDir>
#include <QElapsedTimer>
#include <QString>

#include <common/files.h>
#include <install/extract_package.h>
#include <install/file_system.h>
#include <install/staged_install.h>

namespace {

/** The staged install's steps, nothing flushed. */
int installWithoutFlush(const QString& archive, const QString& base, std::string* detail)
{
    const QString staging = base + "/.ostrel-agent-staging";
    if (!ostrel::install::makePrivateDirectory(staging))
        return kInstallNoStaging;
    const int code = extractPackage(archive.toStdString(), staging.toStdString(), detail);
    if (code == kExtractOk)
    {
        ostrel::removePath(base + "/ostrel-agent");
        QDir().rename(staging + "/ostrel-agent", base + "/ostrel-agent");
    }
    ostrel::removePath(staging);
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool flush = !(argc == 4 && std::strcmp(argv[1], "--no-flush") == 0);
    if (argc != (flush ? 3 : 4))
    {
        std::fprintf(stderr, "usage: ostrel-bench-unpack [--no-flush] ARCHIVE BASE_DIRECTORY\n");
        return 2;
    }
    const QString archive = QString::fromLocal8Bit(argv[argc - 2]);
    const QString base = QString::fromLocal8Bit(argv[argc - 1]);
    QElapsedTimer timer;
    timer.start();
    std::string detail;
    const int code = flush ? StagedInstall(base).install(archive, &detail)
                           : installWithoutFlush(archive, base, &detail);
    std::printf("ms=%lld code=%d %s\n", static_cast<long long>(timer.elapsed()), code,
        detail.c_str());
    return code == 0 ? 0 : 1;
}
