// One installation of a package as the plug-in makes it: unpacked into a staging directory
// inside the base directory, then swapped into place. Prints "ms=<elapsed> code=<result>".
//   ostrel-bench-unpack ARCHIVE BASE_DIRECTORY

#include <cstdio>
#include <string>

#include <QElapsedTimer>
#include <QString>

#include <install/staged_install.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: ostrel-bench-unpack ARCHIVE BASE_DIRECTORY\n");
        return 2;
    }
    QElapsedTimer timer;
    timer.start();
    std::string detail;
    const int code = StagedInstall(QString::fromLocal8Bit(argv[2]))
        .install(QString::fromLocal8Bit(argv[1]), &detail);
    std::printf("ms=%lld code=%d %s\n", static_cast<long long>(timer.elapsed()), code,
        detail.c_str());
    return code == 0 ? 0 : 1;
}
