#include <nx/sdk/helpers/lib_context.h>

#include "plugin.h"

/** The host's first call: the plug-in object with one reference, which the host owns. */
NX_PLUGIN_API nx::sdk::IRefCountable* createNxPlugin()
{
    return new nx::vms_server_plugins::analytics::sample::Plugin();
}
