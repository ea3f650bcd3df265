// A program that must never run: it leaves a file named after itself with ".ran" appended, so
// that a test sees afterwards that something started it. Copied under the names of the tools a
// shell would find (TASKKILL.exe, TASKKILL.com, kill, ...).

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

int main()
{
    std::string self;
#if defined(_WIN32)
    char path[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameA(nullptr, path, sizeof(path));
    self.assign(path, size);
#else
    char path[4096];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof(path));
    if (size > 0)
        self.assign(path, static_cast<size_t>(size));
#endif
    if (FILE* marker = std::fopen((self + ".ran").c_str(), "w"))
        std::fclose(marker);
    return 0;
}
