/*
 * Both getters return their stored pointer through withReference; the object keeps holding its own
 * Ptr.
 */
#include "active_setting_changed_response.h"

namespace nx::sdk {

IActionResponse* ActiveSettingChangedResponse::actionResponse() const
{
    return withReference(m_action);
}

ISettingsResponse* ActiveSettingChangedResponse::settingsResponse() const
{
    return withReference(m_settings);
}

} // namespace nx::sdk
