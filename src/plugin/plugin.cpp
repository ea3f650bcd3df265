/*
 * Plug-in entry object: it reports a fixed instance id, creates an Engine bound to itself on
 * request, and builds its manifest text around that id, the build's version and the install
 * settings model.
 */
#include "plugin.h"

#include "engine.h"
#include "settings_models.h"

namespace nx::vms_server_plugins::analytics::sample {

std::string Plugin::instanceId() const
{
    return kInstanceId;
}

nx::sdk::Result<nx::sdk::analytics::IEngine*> Plugin::doObtainEngine()
{
    return nx::sdk::Result<nx::sdk::analytics::IEngine*>(new Engine(this, utilityProvider()));
}

std::string Plugin::manifestString() const
{
    // kInstallModel is pasted in as raw text after "engineSettingsModel": and ends with its own
    // newline, so the final "}" closes the manifest object.
    return std::string("{\n    \"id\": \"") + instanceId() + "\",\n"
        + "    \"name\": \"Ostrel service\",\n"
        + "    \"description\": \"A plugin for registering system to Ostrel service.\",\n"
        + "    \"version\": \"" + ostrel::models::kPluginVersion + "\",\n"
        + "    \"vendor\": \"Quorvane\",\n"
        + "    \"engineSettingsModel\":\n"
        + ostrel::models::kInstallModel
        + "}";
}

} // namespace nx::vms_server_plugins::analytics::sample
