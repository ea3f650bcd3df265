/*
 * Response to an active-setting change made of an optional action response and settings response;
 * each setter moves its Ptr in, replacing any earlier one.
 */
#pragma once

#include "../i_active_setting_changed_response.h"
#include "../ptr.h"
#include "ref_countable.h"

namespace nx::sdk {

class ActiveSettingChangedResponse: public RefCountable<IActiveSettingChangedResponse>
{
public:
    void setActionResponse(Ptr<IActionResponse> response) { m_action = std::move(response); }
    void setSettingsResponse(Ptr<ISettingsResponse> response) { m_settings = std::move(response); }

    IActionResponse* actionResponse() const override;
    ISettingsResponse* settingsResponse() const override;

private:
    Ptr<IActionResponse> m_action;
    Ptr<ISettingsResponse> m_settings;
};

} // namespace nx::sdk
