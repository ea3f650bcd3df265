#pragma once

#include "i_string.h"
#include "result.h"

namespace nx::sdk {

class IPlugin: public Interface<IPlugin>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IPlugin", NX_SDK_ALTERNATIVE_ID("nx::sdk::IIntegration"))
    /** Slot 4: keeps the host's utility object (may be null). */
    virtual void setUtilityProvider(IRefCountable* utilityProvider) = 0;
    /** Slot 5. */
    virtual void getManifest(Result<const IString*>* outResult) const = 0;
};

} // namespace nx::sdk
