#pragma once

#include "interface.h"

namespace nx::sdk {

class IString: public Interface<IString>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IString", nullptr)
    /** Slot 4: the zero-terminated text, never null; owned by the object. */
    virtual const char* str() const = 0;
};

} // namespace nx::sdk
