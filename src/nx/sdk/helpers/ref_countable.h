/*
 * RefCountable supplies the IRefCountable operations for a chain of interfaces. Its count starts
 * at 1 and the releaseRef that brings it to 0 deletes the object. queryInterface matches the
 * requested id against the interface and each of its bases. When the library context holds a
 * registry, the registry is told about each construction and destruction.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

#include "../interface.h"
#include "lib_context.h"

namespace nx::sdk {

namespace detail {

template<class I>
IRefCountable* findInterface(IRefCountable* self, const char* id)
{
    if (std::strcmp(id, I::interfaceId()) == 0)
        return self;
    if (const char* alternative = I::alternativeInterfaceId();
        alternative && std::strcmp(id, alternative) == 0)
    {
        return self;
    }
    if constexpr (std::is_same_v<typename I::BaseInterface, void>)
        return nullptr;
    else
        return findInterface<typename I::BaseInterface>(self, id);
}

} // namespace detail

/** Counting and interface queries for every reference-counted class of the library. */
template<class I>
class RefCountable: public I
{
public:
    RefCountable()
    {
        // Reports 1 because it matches the initial value of m_refCount.
        if (IRefCountableRegistry* registry = libContext().refCountableRegistry())
            registry->notifyCreated(this, 1);
    }

    ~RefCountable() override
    {
        // When releaseRef triggers the deletion, the count read here is 0.
        if (IRefCountableRegistry* registry = libContext().refCountableRegistry())
            registry->notifyDestroyed(this, m_refCount.load());
    }

    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    IRefCountable* queryInterface(const char* interfaceId) override
    {
        if (!interfaceId)
            return nullptr;
        IRefCountable* found = detail::findInterface<I>(this, interfaceId);
        // A match hands the caller a new reference; a null or unknown id adds none.
        if (found)
            addRef();
        return found;
    }

    int addRef() const override { return m_refCount.fetch_add(1) + 1; }

    int releaseRef() const override
    {
        // Uses the value returned by fetch_sub, so exactly one caller sees 0 and deletes the
        // object.
        const int count = m_refCount.fetch_sub(1) - 1;
        if (count == 0)
            delete this;
        return count;
    }

    int refCount() const { return m_refCount.load(); }

private:
    // The creator holds this first reference, which toPtr adopts without adding another.
    mutable std::atomic<int> m_refCount{1};
};

} // namespace nx::sdk
