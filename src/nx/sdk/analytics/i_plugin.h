/*
 * Analytics plugin interface: the generic plugin plus slot 6 for obtaining an engine, known under
 * one id and one alternative id.
 */
#pragma once

#include "../i_plugin.h"
#include "i_engine.h"

namespace nx::sdk::analytics {

class IPlugin: public Interface<IPlugin, nx::sdk::IPlugin>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::analytics::IPlugin",
        NX_SDK_ALTERNATIVE_ID("nx::sdk::analytics::IIntegration"))
    virtual void obtainEngine(Result<IEngine*>* outResult) = 0; //< Slot 6.
};

} // namespace nx::sdk::analytics
