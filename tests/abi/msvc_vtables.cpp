// Every interface of the host boundary, used once, so that clang lays out (and dumps) each
// vtable as MSVC would: tests/abi/check_msvc_vtables.sh compiles this for an MSVC target.

#include <nx/sdk/analytics/i_action.h>
#include <nx/sdk/analytics/i_engine.h>
#include <nx/sdk/analytics/i_plugin.h>
#include <nx/sdk/i_action_response.h>
#include <nx/sdk/i_active_setting_changed_response.h>
#include <nx/sdk/i_lib_context.h>
#include <nx/sdk/i_settings_response.h>
#include <nx/sdk/i_string.h>
#include <nx/sdk/i_string_map.h>
#include <nx/sdk/i_utility_provider.h>

using namespace nx::sdk;

void useEveryInterface(IString* string, IStringMap* map, IActionResponse* action,
    ISettingsResponse* settings, IActiveSettingChangedResponse* changed, analytics::IEngine* engine,
    analytics::IPlugin* plugin, ILibContext* context, IRefCountableRegistry* registry,
    IUtilityProvider* utility, analytics::IAction* hostAction,
    analytics::IActiveSettingChangedAction* change, analytics::IEngineInfo* info)
{
    string->str();
    map->count();
    action->messageToUser();
    settings->model();
    changed->settingsResponse();
    engine->doGetSettingsOnActiveSettingChange(nullptr, nullptr);
    plugin->obtainEngine(nullptr);
    context->setName("");
    registry->notifyDestroyed(nullptr, 0);
    utility->deviceIdText();
    hostAction->params();
    change->settingsValues();
    info->text();
}
