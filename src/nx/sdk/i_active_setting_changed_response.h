#pragma once

#include "i_action_response.h"
#include "i_settings_response.h"

namespace nx::sdk {

class IActiveSettingChangedResponse: public Interface<IActiveSettingChangedResponse>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IActiveSettingChangedResponse", nullptr)
    virtual IActionResponse* actionResponse() const = 0; //< Slot 4, with a reference.
    virtual ISettingsResponse* settingsResponse() const = 0; //< Slot 5, with a reference.
};

} // namespace nx::sdk
