#pragma once

#include <cstdint>

#include "../i_string_map.h"
#include "../uuid.h"

namespace nx::sdk::analytics {

/** The host's action object (read by slot only). */
class IAction: public Interface<IAction>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::analytics::IAction", nullptr)
    virtual const char* actionId() const = 0; //< Slot 4.
    virtual Uuid objectTrackId() const = 0; //< Slot 5.
    virtual Uuid deviceId() const = 0; //< Slot 6.
    virtual IRefCountable* objectTrackInfo() const = 0; //< Slot 7, with a reference, may be null.
    virtual int64_t timestampUs() const = 0; //< Slot 8.
    virtual const IStringMap* params() const = 0; //< Slot 9, with a reference, may be null.
};

/** The host's notice that an active setting changed. */
class IActiveSettingChangedAction: public Interface<IActiveSettingChangedAction>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IActiveSettingChangedAction", nullptr)
    virtual const char* activeSettingName() const = 0; //< Slot 4.
    /** Slot 5: the page's current values, with a reference, may be null. */
    virtual const IStringMap* settingsValues() const = 0;
};

/** The host's engine-info object; slot 4 names the engine in log prefixes. */
class IEngineInfo: public Interface<IEngineInfo>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::analytics::IEngineInfo", nullptr)
    virtual const char* text() const = 0; //< Slot 4.
};

} // namespace nx::sdk::analytics
