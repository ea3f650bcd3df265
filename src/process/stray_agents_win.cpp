// Windows: processes from a Toolhelp snapshot, each opened before its image is read, so that
// the process ended is the one whose image was read (an open handle keeps its id from reuse).
// No program is started: no shell, no TASKKILL, nothing found along a search path.

#include "stray_agents.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include <QElapsedTimer>
#include <QFileInfo>

namespace ostrel {

namespace {

constexpr DWORD kMaxImagePath = 32768;

QString imageOf(HANDLE process)
{
    std::vector<wchar_t> path(kMaxImagePath);
    DWORD size = kMaxImagePath;
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size))
        return {};
    return QString::fromWCharArray(path.data(), static_cast<int>(size));
}

} // namespace

void killStrayAgents(const QStringList& pluginDirs)
{
    QStringList roots;
    for (const QString& dir: pluginDirs)
    {
        const QFileInfo info(dir);
        const QString canonical = info.canonicalFilePath();
        roots << (canonical.isEmpty() ? info.absoluteFilePath() : canonical);
    }
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    std::vector<HANDLE> ended;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0)
            continue;
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE
            | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        if (isOurAgentExecutable(imageOf(process), roots) && TerminateProcess(process, 1))
            ended.push_back(process);
        else
            CloseHandle(process);
    }
    CloseHandle(snapshot);
    // The end is asynchronous; wait until the ports they held are free again.
    QElapsedTimer timer;
    timer.start();
    for (const HANDLE process: ended)
    {
        const qint64 left = kKillWaitMs - timer.elapsed();
        WaitForSingleObject(process, left > 0 ? static_cast<DWORD>(left) : 0);
        CloseHandle(process);
    }
}

} // namespace ostrel
