/*
 * Gives one fixed absolute plug-in folder, whatever binary calls it.
 */
#include "platform.h"

namespace ostrel::platform {

QString defaultBaseDir()
{
    return "C:/Program Files/Quorvane/Lumaris/MediaServer/plugins";
}

} // namespace ostrel::platform
