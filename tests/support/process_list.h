/*
 * Finds the live processes whose executable lies under a directory, by walking a Toolhelp process
 * snapshot on Windows and the /proc entries elsewhere, and hands each pid to a visitor;
 * processesUnder counts them and endProcessesUnder kills them forcibly through the same match.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#endif

namespace test {

/** Calls visit(pid) for every live process whose executable lies under directory. */
template<typename Visit>
void forEachProcessUnder(const QString& directory, Visit visit)
{
#if defined(_WIN32)
    // The trailing separator keeps a sibling such as "dir2" from matching "dir"; the match ignores
    // case, as Windows paths do.
    const QString root = QDir::toNativeSeparators(QFileInfo(directory).absoluteFilePath()) + "\\";
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        // Processes that cannot be opened for querying are skipped.
        const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        wchar_t path[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (process && QueryFullProcessImageNameW(process, 0, path, &size)
            && QString::fromWCharArray(path, static_cast<int>(size))
                .startsWith(root, Qt::CaseInsensitive))
        {
            visit(static_cast<qint64>(entry.th32ProcessID));
        }
        if (process)
            CloseHandle(process);
    }
    CloseHandle(snapshot);
#else
    // canonicalFilePath resolves links, as the kernel does for /proc/PID/exe, so a directory
    // reached through a link still matches.
    const QString root = QFileInfo(directory).canonicalFilePath() + "/";
    for (const QString& pid: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        // Entries of /proc that are not processes have no exe link, so their empty target fails
        // the prefix test.
        const QString exe = QFile::symLinkTarget("/proc/" + pid + "/exe");
        QFile stat("/proc/" + pid + "/stat");
        // A zombie has ended but keeps its entry; its state letter follows the parenthesised
        // command name in stat.
        if (exe.startsWith(root) && stat.open(QIODevice::ReadOnly)
            && !stat.readAll().contains(") Z "))
        {
            visit(pid.toLongLong());
        }
    }
#endif
}

/** Live processes whose executable lies under directory: a test's own agents, nobody else's. */
inline int processesUnder(const QString& directory)
{
    int count = 0;
    forEachProcessUnder(directory, [&count](qint64) { ++count; });
    return count;
}

/** Forcibly ends the processes whose executable lies under directory (a test's own). */
inline void endProcessesUnder(const QString& directory)
{
    forEachProcessUnder(directory, [](qint64 pid) {
#if defined(_WIN32)
        if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)))
        {
            // 9 is only the exit code the ended process reports.
            TerminateProcess(process, 9);
            CloseHandle(process);
        }
#else
        ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
    });
}

} // namespace test
