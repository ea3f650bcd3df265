#pragma once

#include <utility>

namespace nx::sdk {

/** Holds at most one reference to a reference-counted object. */
template<class T>
class Ptr
{
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    Ptr(const Ptr& other): m_ptr(other.m_ptr) { addRef(); }
    Ptr(Ptr&& other) noexcept: m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    template<class U>
    Ptr(const Ptr<U>& other): m_ptr(other.get()) { addRef(); }
    ~Ptr() { release(); }

    /** Adopts a pointer that already carries a reference for this holder. */
    static Ptr adopt(T* ptr) { Ptr result; result.m_ptr = ptr; return result; }
    /** Adds a reference of its own to a borrowed pointer. */
    static Ptr share(T* ptr) { Ptr result; result.m_ptr = ptr; result.addRef(); return result; }

    Ptr& operator=(const Ptr& other)
    {
        if (other.m_ptr != m_ptr)
        {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            addRef();
            if (old)
                old->releaseRef();
        }
        return *this;
    }
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other)
        {
            release();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    /** Hands the reference to the caller and forgets the object. */
    T* releasePtr() { return std::exchange(m_ptr, nullptr); }
    void reset() { release(); }

private:
    void addRef() { if (m_ptr) m_ptr->addRef(); }
    void release() { if (T* p = std::exchange(m_ptr, nullptr)) p->releaseRef(); }

    T* m_ptr = nullptr;
};

template<class T>
Ptr<T> toPtr(T* ptr) { return Ptr<T>::adopt(ptr); }

template<class T>
Ptr<T> shareToPtr(T* ptr) { return Ptr<T>::share(ptr); }

} // namespace nx::sdk

namespace nx::sdk {

/** The held object with one more reference, for a getter that hands one to its caller. */
template<class T>
T* withReference(const Ptr<T>& ptr)
{
    if (ptr)
        ptr->addRef();
    return ptr.get();
}

} // namespace nx::sdk
