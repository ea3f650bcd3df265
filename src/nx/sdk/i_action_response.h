/*
 * Declares the response to a host action: a URL, a message for the user, and two flag getters.
 */
#pragma once

#include "interface.h"

namespace nx::sdk {

class IActionResponse: public Interface<IActionResponse>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IActionResponse", nullptr)
    virtual const char* actionUrl() const = 0; //< Slot 4.
    virtual const char* messageToUser() const = 0; //< Slot 5.
#if OSTREL_SDK_GENERATION != 5
    virtual bool isFirstFlagSet() const = 0; //< Slot 6.
    virtual bool isSecondFlagSet() const = 0; //< Slot 7.
#endif
};

} // namespace nx::sdk
