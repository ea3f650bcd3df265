#include "platform.h"

#include <windows.h>
#include <sddl.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel::platform {

QString executableSuffix()
{
    return ".exe";
}

QString defaultBaseDir()
{
    return "C:/Program Files/Quorvane/Lumaris/MediaServer/plugins";
}

bool createLink(const QString& path, const QString& target, const QString& resolvedPath)
{
    // QFile::link would make a shell shortcut (.lnk), which no program follows as a file.
    if (QFileInfo(resolvedPath).isFile())
        return QFile::copy(resolvedPath, path);
    qWarning() << "[Ostrel] Package link to something other than a file skipped:" << path
               << "->" << target;
    return true;
}

bool makePrivateDirectory(const QString& path)
{
    QString user;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        QByteArray buffer(static_cast<int>(size), '\0');
        LPWSTR sidText = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
            && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                &sidText))
        {
            user = QString::fromWCharArray(sidText);
            LocalFree(sidText);
        }
        CloseHandle(token);
    }
    if (user.isEmpty())
        return false; //< Without knowing whose it is, no folder is private.
    // Protected (P): nothing inherited; full access (FA) for the user and SYSTEM (SY), passed on
    // to everything created inside (OICI).
    const QString sddl = QString("D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;SY)").arg(user);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            reinterpret_cast<LPCWSTR>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr))
    {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const bool made = CreateDirectoryW(
        reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), &attributes);
    LocalFree(descriptor);
    return made;
}

} // namespace ostrel::platform
