/*
 * A preload library (LD_PRELOAD) that makes the system or libcurl fail the way a recorder may,
 * for the tests that run under it. Each fault is switched on by an environment variable:
 *   OSTREL_FAULT_NETLINK=refuse     netlink sockets are refused (a seccomp or SELinux policy)
 *   OSTREL_FAULT_NETLINK=enoent     sock_diag answers "no such socket" to every lookup (a kernel
 *                                   without a TCP diag handler)
 *   OSTREL_FAULT_CURL_OPTION=N      libcurl refuses option N, as a release without it would
 *   OSTREL_FAULT_RENAME=FLAG:NAME   renames of files named NAME... fail while the file FLAG exists
 *   OSTREL_FAULT_OPEN=FLAG:NAME     opens of files named NAME... for writing fail while FLAG exists
 *   OSTREL_FAULT_READ=NAME:FROM:TO:MODE
 *                                   reads of a file whose path ends in NAME that touch [FROM, TO)
 *                                   fail with EIO (MODE eio), or first cut the file short at FROM
 *                                   (MODE truncate)
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

#define MAX_FDS 4096

static pthread_mutex_t diag_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned char diag_fds[MAX_FDS]; /* 1: a sock_diag socket that answers ENOENT */
static __u32 diag_seq[MAX_FDS];

static const char* mode(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

static void* next(const char* symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    if (!real)
        real = (int (*)(int, int, int)) next("socket");
    if (domain == AF_NETLINK && strcmp(mode("OSTREL_FAULT_NETLINK"), "refuse") == 0)
    {
        errno = EACCES;
        return -1;
    }
    const int fd = real(domain, type, protocol);
    if (fd >= 0 && fd < MAX_FDS && domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG
        && strcmp(mode("OSTREL_FAULT_NETLINK"), "enoent") == 0)
    {
        pthread_mutex_lock(&diag_lock);
        diag_fds[fd] = 1;
        pthread_mutex_unlock(&diag_lock);
    }
    return fd;
}

static int is_diag(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return 0;
    pthread_mutex_lock(&diag_lock);
    const int yes = diag_fds[fd];
    pthread_mutex_unlock(&diag_lock);
    return yes;
}

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int)) next("close");
    if (fd >= 0 && fd < MAX_FDS)
    {
        pthread_mutex_lock(&diag_lock);
        diag_fds[fd] = 0;
        pthread_mutex_unlock(&diag_lock);
    }
    return real(fd);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real)
        real = (ssize_t (*)(int, const void*, size_t, int)) next("send");
    if (is_diag(fd))
    {
        /* Nothing reaches the kernel; the answer is made up in recv(). */
        if (length >= sizeof(struct nlmsghdr))
            diag_seq[fd] = ((const struct nlmsghdr*) buffer)->nlmsg_seq;
        return (ssize_t) length;
    }
    return real(fd, buffer, length, flags);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    static ssize_t (*real)(int, void*, size_t, int);
    if (!real)
        real = (ssize_t (*)(int, void*, size_t, int)) next("recv");
    if (is_diag(fd))
    {
        struct
        {
            struct nlmsghdr header;
            struct nlmsgerr error;
        } answer;
        memset(&answer, 0, sizeof(answer));
        answer.header.nlmsg_len = sizeof(answer);
        answer.header.nlmsg_type = NLMSG_ERROR;
        answer.header.nlmsg_seq = diag_seq[fd];
        answer.error.error = -ENOENT;
        const size_t size = length < sizeof(answer) ? length : sizeof(answer);
        memcpy(buffer, &answer, size);
        return (ssize_t) size;
    }
    return real(fd, buffer, length, flags);
}

/* libcurl: every option is taken as a pointer-sized value, which is how the x86-64 calling
 * convention passes a long, a pointer and a curl_off_t alike. */
int curl_easy_setopt(void* handle, int option, ...)
{
    static int (*real)(void*, int, ...);
    if (!real)
        real = (int (*)(void*, int, ...)) next("curl_easy_setopt");
    va_list arguments;
    va_start(arguments, option);
    void* value = va_arg(arguments, void*);
    va_end(arguments);
    const char* refused = getenv("OSTREL_FAULT_CURL_OPTION");
    if (refused && atoi(refused) == option)
        return 48; /* CURLE_UNKNOWN_OPTION */
    return real(handle, option, value);
}

/* "FLAG:NAME": true while the file FLAG exists and path's last part begins with NAME. */
static int faulted(const char* variable, const char* path)
{
    const char* spec = getenv(variable);
    const char* colon = spec ? strchr(spec, ':') : NULL;
    if (!colon || !path)
        return 0;
    char flag[4096];
    const size_t flagLength = (size_t) (colon - spec);
    if (flagLength >= sizeof(flag))
        return 0;
    memcpy(flag, spec, flagLength);
    flag[flagLength] = '\0';
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return strncmp(base, colon + 1, strlen(colon + 1)) == 0 && access(flag, F_OK) == 0;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath)
{
    static int (*real)(int, const char*, int, const char*);
    if (!real)
        real = (int (*)(int, const char*, int, const char*)) next("renameat");
    if (faulted("OSTREL_FAULT_RENAME", oldpath))
    {
        errno = EACCES;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static int (*real)(int, const char*, int, ...);
    if (!real)
        real = (int (*)(int, const char*, int, ...)) next("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
    {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t) va_arg(arguments, int);
        va_end(arguments);
    }
    if ((flags & (O_WRONLY | O_RDWR)) && faulted("OSTREL_FAULT_OPEN", path))
    {
        errno = EACCES;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}

/* OSTREL_FAULT_READ=NAME:FROM:TO:MODE. A read of a file whose path ends in NAME that overlaps
 * [FROM, TO) fails with EIO (MODE "eio", a sector the disk cannot read), or, the first time,
 * cuts the file short at FROM before it is read (MODE "truncate", another program at work). */
static int bad_read(int fd, off_t offset, size_t length)
{
    const char* spec = getenv("OSTREL_FAULT_READ");
    char name[256];
    long long from = 0;
    long long to = 0;
    char mode[16];
    if (!spec || sscanf(spec, "%255[^:]:%lld:%lld:%15s", name, &from, &to, mode) != 4)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, path, sizeof(path) - 1);
    const size_t nameLength = strlen(name);
    if (size <= 0 || (size_t) size < nameLength)
        return 0;
    path[size] = '\0';
    if (strcmp(path + size - nameLength, name) != 0 || offset >= to
        || offset + (off_t) length <= from)
    {
        return 0;
    }
    if (strcmp(mode, "truncate") != 0)
        return 1;
    static int truncated = 0;
    if (!truncated)
    {
        truncated = 1;
        truncate(path, (off_t) from);
    }
    return 0;
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real)
        real = (ssize_t (*)(int, void*, size_t, off_t)) next("pread");
    if (bad_read(fd, offset, length))
    {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, length, offset);
}

ssize_t pread64(int fd, void* buffer, size_t length, off_t offset)
{
    return pread(fd, buffer, length, offset);
}

} // extern "C"
