#include "platform.h"

#include <cstdlib>

namespace ostrel::platform {

QString executableSuffix()
{
    return ".exe";
}

QString defaultBaseDir()
{
    return "C:/Program Files/Quorvane/Lumaris/MediaServer/plugins";
}

void killStrayAgents()
{
    // Result and output are of no interest: there may be nothing to end.
    std::system("TASKKILL /IM ostrel-agent.exe /F");
}

} // namespace ostrel::platform
