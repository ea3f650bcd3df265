#pragma once

#include "i_string.h"
#include "i_string_map.h"

namespace nx::sdk {

class ISettingsResponse0: public Interface<ISettingsResponse0>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::ISettingsResponse", nullptr)
    virtual IStringMap* values() const = 0; //< Slot 4, with a reference for the caller.
    virtual IStringMap* errors() const = 0; //< Slot 5, with a reference for the caller.
};

class ISettingsResponse: public Interface<ISettingsResponse, ISettingsResponse0>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::ISettingsResponse1", nullptr)
    virtual IString* model() const = 0; //< Slot 6, with a reference for the caller.
};

} // namespace nx::sdk
