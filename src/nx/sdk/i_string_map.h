#pragma once

#include "interface.h"

namespace nx::sdk {

class IStringMap: public Interface<IStringMap>
{
public:
    NX_SDK_INTERFACE_IDS("nx::sdk::IStringMap", nullptr)
    virtual int count() const = 0; //< Slot 4.
    /** Slot 5: key of entry index in ascending key order, or null when out of range. */
    virtual const char* key(int index) const = 0;
#if defined(_MSC_VER)
    // MSVC puts overloads of a virtual function in reverse order of declaration.
    virtual const char* value(int index) const = 0;
    virtual const char* value(const char* key) const = 0;
#else
    /** Slot 6: value stored under key, or null. */
    virtual const char* value(const char* key) const = 0;
    /** Slot 7: value of entry index, or null when out of range. */
    virtual const char* value(int index) const = 0;
#endif
};

} // namespace nx::sdk
