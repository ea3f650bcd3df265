#pragma once

#include <cstdint>

#include "i_string.h"

namespace nx::sdk {

/** The host's utility object; the plug-in calls only slots 5 and 7. */
class IUtilityProvider: public Interface<IUtilityProvider>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IUtilityProvider", nullptr)
    virtual int64_t reservedSlot4() const = 0;
    /** Slot 5: the plug-in's home directory (maybe empty), with a reference for the caller. */
    virtual const IString* pluginHomeDirectory() const = 0;
    virtual const char* reservedSlot6() const = 0;
    /** Slot 7: the media server's device id text, owned by the host. */
    virtual const char* deviceIdText() const = 0;
};

} // namespace nx::sdk
