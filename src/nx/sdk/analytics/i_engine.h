/*
 * Declares the engine interface in two layers: IEngine0 carries slots 4 to 11 under the id
 * nx::sdk::analytics::IEngine, and IEngine derives from it to add slot 12 under its own id.
 */
#pragma once

#include "../i_active_setting_changed_response.h"
#include "../i_settings_response.h"
#include "../i_string_map.h"
#include "../result.h"
#include "action_result.h"
#include "i_action.h"

namespace nx::sdk::analytics {

class IEngine0: public Interface<IEngine0>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::analytics::IEngine", nullptr)
    virtual void setEngineInfo(const IRefCountable* engineInfo) = 0; //< Slot 4.
    virtual void doSetSettings( //< Slot 5.
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) = 0;
    virtual void reservedQuery(Result<IRefCountable*>* outResult) = 0; //< Slot 6.
    virtual void getManifest(Result<const IString*>* outResult) const = 0; //< Slot 7.
    virtual bool isCompatible(const IRefCountable* object) const = 0; //< Slot 8.
    // Reserved slots are declared so that the slots after them keep their numbers.
    virtual void reservedObtain( //< Slot 9.
        Result<IRefCountable*>* outResult, const IRefCountable* object) = 0;
    virtual void doExecuteAction(Result<ActionResult>* outResult, IAction* action) = 0; //< 10.
    virtual void setHandler(IRefCountable* handler) = 0; //< Slot 11.
};

// Deriving from IEngine0 places the new method after all of IEngine0's slots.
class IEngine: public Interface<IEngine, IEngine0>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::analytics::IEngine1", nullptr)
    virtual void doGetSettingsOnActiveSettingChange( //< Slot 12.
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* action) = 0;
};

} // namespace nx::sdk::analytics
