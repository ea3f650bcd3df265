// One extraction through extractPackage. Prints "ms=<elapsed> code=<result>".
//   ostrel-bench-unpack ARCHIVE DESTINATION

#include <cstdio>

#include <QElapsedTimer>

#include <agent/extract_package.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: ostrel-bench-unpack ARCHIVE DESTINATION\n");
        return 2;
    }
    QElapsedTimer timer;
    timer.start();
    const int code = extractPackage(argv[1], argv[2]);
    std::printf("ms=%lld code=%d\n", static_cast<long long>(timer.elapsed()), code);
    return code == 0 ? 0 : 1;
}
