#pragma once

#include "interface.h"

namespace nx::sdk {

/** Supplied by the host; told about every reference-counted object of the library. */
class IRefCountableRegistry
{
public:
    virtual ~IRefCountableRegistry() = default;
    virtual void notifyCreated(const IRefCountable* object, int refCount) = 0;
    virtual void notifyDestroyed(const IRefCountable* object, int refCount) = 0;
};

/** Not reference-counted: one per library, never released by the host. */
class ILibContext
{
public:
    virtual ~ILibContext() = default;
    virtual void setName(const char* name) = 0;
    /** Takes ownership of the registry. */
    virtual void setRefCountableRegistry(IRefCountableRegistry* registry) = 0;
};

} // namespace nx::sdk
