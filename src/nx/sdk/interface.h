#pragma once

// Root of the host-facing object model. Every interface adds its operations after those of its
// base (single inheritance), so one table of virtual functions serves all interfaces of an object.

#if OSTREL_SDK_GENERATION == 5
    #define NX_SDK_ALTERNATIVE_ID(id) nullptr
#else
    #define NX_SDK_ALTERNATIVE_ID(id) id
#endif

// Gives an interface its id text and its alternative id text (nullptr when it has none).
#define NX_SDK_INTERFACE_IDS(id, alternativeId) \
    static constexpr const char* interfaceId() { return id; } \
    static constexpr const char* alternativeInterfaceId() { return alternativeId; }

namespace nx::sdk {

class IRefCountable
{
public:
    using BaseInterface = void;
    NX_SDK_INTERFACE_IDS("nx::sdk::IRefCountable", nullptr)

    virtual ~IRefCountable() = default;
    /** The object itself with one more reference when it answers to the id, else null. */
    virtual IRefCountable* queryInterface(const char* interfaceId) = 0;
    virtual int addRef() const = 0;
    /** Deletes the object when the count reaches 0. */
    virtual int releaseRef() const = 0;
};

/** Derives Derived from Base; Derived declares its ids with NX_SDK_INTERFACE_IDS. */
template<class Derived, class Base = IRefCountable>
class Interface: public Base
{
public:
    using BaseInterface = Base;
};

} // namespace nx::sdk
