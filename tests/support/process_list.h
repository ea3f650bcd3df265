#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace test {

/** Live processes whose executable lies under directory: a test's own agents, nobody else's. */
inline int processesUnder(const QString& directory)
{
    int count = 0;
#if defined(_WIN32)
    const QString root = QDir::toNativeSeparators(QFileInfo(directory).absoluteFilePath()) + "\\";
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        wchar_t path[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (process && QueryFullProcessImageNameW(process, 0, path, &size)
            && QString::fromWCharArray(path, static_cast<int>(size))
                .startsWith(root, Qt::CaseInsensitive))
        {
            ++count;
        }
        if (process)
            CloseHandle(process);
    }
    CloseHandle(snapshot);
#else
    const QString root = QFileInfo(directory).canonicalFilePath() + "/";
    for (const QString& pid: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        const QString exe = QFile::symLinkTarget("/proc/" + pid + "/exe");
        QFile stat("/proc/" + pid + "/stat");
        if (exe.startsWith(root) && stat.open(QIODevice::ReadOnly)
            && !stat.readAll().contains(") Z "))
        {
            ++count;
        }
    }
#endif
    return count;
}

} // namespace test
