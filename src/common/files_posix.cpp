// Linux: a folder is emptied relative to descriptors opened with O_NOFOLLOW, so that nothing
// below it is ever reached through a link, whatever replaces what meanwhile.

#include "files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <QByteArray>
#include <QFile>

namespace ostrel {

namespace {

/** Folders open at once while emptying one; deeper ones are left (no package makes them). */
constexpr size_t kMaxDepth = 128;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level
{
    DIR* dir;
    QByteArray name; //< In its parent; empty for the folder being emptied.
};

/** Removes the entry name of the open folder: a folder is pushed to be emptied first. */
bool removeEntry(std::vector<Level>& stack, const dirent& entry)
{
    const int folder = ::dirfd(stack.back().dir);
    if (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN)
    {
        const int child = ::openat(folder, entry.d_name, kFolderFlags);
        if (child >= 0)
        {
            DIR* dir = ::fdopendir(child);
            if (!dir)
            {
                ::close(child);
                return false;
            }
            if (stack.size() >= kMaxDepth)
            {
                ::closedir(dir);
                return false;
            }
            stack.push_back({dir, QByteArray(entry.d_name)});
            return true;
        }
        if (errno == ENOENT)
            return true;
        if (errno != ENOTDIR && errno != ELOOP)
            return false; //< A link or a file from here on: removed below, itself.
    }
    return ::unlinkat(folder, entry.d_name, 0) == 0 || errno == ENOENT;
}

/** Empties the folder open at fd (which it takes), one entry at a time. */
bool emptyFolder(int fd, const StopFlag* stop)
{
    DIR* top = ::fdopendir(fd);
    if (!top)
    {
        ::close(fd);
        return false;
    }
    std::vector<Level> stack{{top, {}}};
    bool removedAll = true;
    while (!stack.empty())
    {
        if (isStopped(stop))
        {
            removedAll = false;
            break;
        }
        const dirent* entry = ::readdir(stack.back().dir);
        if (!entry)
        {
            const Level done = stack.back();
            stack.pop_back();
            ::closedir(done.dir);
            if (!stack.empty() && ::unlinkat(::dirfd(stack.back().dir), done.name.constData(),
                    AT_REMOVEDIR) != 0 && errno != ENOENT)
            {
                removedAll = false;
            }
            continue;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0
            && !removeEntry(stack, *entry))
        {
            removedAll = false;
        }
    }
    for (const Level& level: stack)
        ::closedir(level.dir);
    return removedAll;
}

} // namespace

bool removePath(const QString& path, const StopFlag* stop)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status{};
    if (::lstat(name.constData(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlink(name.constData()) == 0 || errno == ENOENT;
    const int fd = ::open(name.constData(), kFolderFlags);
    if (fd < 0)
        return (errno == ENOTDIR || errno == ELOOP) && ::unlink(name.constData()) == 0;
    const bool emptied = emptyFolder(fd, stop);
    return emptied && (::rmdir(name.constData()) == 0 || errno == ENOENT);
}

} // namespace ostrel
