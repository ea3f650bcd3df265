#include "platform.h"

#include <cstdlib>

#include <QHostAddress>
#include <QTcpSocket>

namespace ostrel::platform {

QString executableSuffix()
{
    return ".exe";
}

QString defaultBaseDir()
{
    return "C:/Program Files/Quorvane/Lumaris/MediaServer/plugins";
}

bool isPortFree(int port)
{
    QTcpSocket probe;
    return probe.bind(QHostAddress::Any, static_cast<quint16>(port),
        QAbstractSocket::DontShareAddress);
}

void killStrayAgents()
{
    // Result and output are of no interest: there may be nothing to end.
    std::system("TASKKILL /IM ostrel-agent.exe /F");
}

} // namespace ostrel::platform
