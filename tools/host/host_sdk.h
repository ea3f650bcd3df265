/*
 * Declares the plug-in interfaces as the host sees them, so the host can call a separately built
 * plug-in by table slot. Every interface derives from IRefCountable. Result out-parameters carry
 * an Error, whose non-zero code marks failure and whose message string is the caller's to release,
 * together with a value the session reads only when the code is zero. The ActionResult and
 * IActionResponse layouts depend on HOST_SDK_GENERATION, which has to match the plug-in's, or the
 * fields and later slots no longer line up.
 */
#pragma once

// The host's own view of the plug-in interfaces, written from the slot tables alone. Each class
// lists its operations in slot order; the virtual destructor is slot 0 (two table entries under
// the Itanium C++ ABI, which both sides share because both declare it the same way).

#include <cstdint>

namespace hostsdk {

class IRefCountable
{
public:
    virtual ~IRefCountable() = default; // 0
    // Host objects return null for every id.
    virtual IRefCountable* queryInterface(const char* id) = 0; // 1
    // In HostObject both counting slots return the count after the change, and releaseRef deletes
    // the object at zero.
    virtual int addRef() const = 0; // 2
    virtual int releaseRef() const = 0; // 3
};

class IString: public IRefCountable
{
public:
    virtual const char* str() const = 0; // 4
};

class IStringMap: public IRefCountable
{
public:
    // The count can disagree with the entries that key and value reach; the host's map returns
    // null for indices past its real size.
    virtual int count() const = 0; // 4
    virtual const char* key(int index) const = 0; // 5
#if defined(_MSC_VER)
    // MSVC puts overloads of a virtual function in reverse order of declaration.
    virtual const char* value(int index) const = 0; // 7
    virtual const char* value(const char* key) const = 0; // 6
#else
    virtual const char* value(const char* key) const = 0; // 6
    virtual const char* value(int index) const = 0; // 7
#endif
};

struct Error
{
    // Zero means success; any other code is an error described by message.
    int32_t code = 0;
    const IString* message = nullptr;
};

template<typename T>
struct Result
{
    Error error;
    // Value-initialised, so a pointer result starts as null and stays null if the callee does not
    // set it.
    T value{};
};

struct ActionResult
{
    // Two optional objects returned by an action; the flags exist only in generations other than
    // 5, where the struct is just the two pointers.
    IRefCountable* first = nullptr;
    IRefCountable* second = nullptr;
#if HOST_SDK_GENERATION != 5
    bool firstFlag = false;
    bool secondFlag = false;
#endif
};

class ISettingsResponse: public IRefCountable
{
public:
    // Each getter returns a new reference or null; HostSession releases each non-null result after
    // reading it.
    virtual IStringMap* values() const = 0; // 4
    virtual IStringMap* errors() const = 0; // 5
    virtual IString* model() const = 0; // 6
};

class IActionResponse: public IRefCountable
{
public:
    virtual const char* actionUrl() const = 0; // 4
    virtual const char* messageToUser() const = 0; // 5
#if HOST_SDK_GENERATION != 5
    virtual bool firstFlag() const = 0; // 6
    virtual bool secondFlag() const = 0; // 7
#endif
};

class IActiveSettingChangedResponse: public IRefCountable
{
public:
    virtual IActionResponse* actionResponse() const = 0; // 4
    virtual ISettingsResponse* settingsResponse() const = 0; // 5
};

struct Uuid
{
    // Sixteen raw bytes, zero-initialised and passed by value.
    uint8_t bytes[16] = {};
};

class IAction: public IRefCountable
{
public:
    virtual const char* actionId() const = 0; // 4
    virtual Uuid objectTrackId() const = 0; // 5
    virtual Uuid deviceId() const = 0; // 6
    virtual IRefCountable* objectTrackInfo() const = 0; // 7
    virtual int64_t timestampUs() const = 0; // 8
    virtual const IStringMap* params() const = 0; // 9
};

class IActiveSettingChangedAction: public IRefCountable
{
public:
    virtual const char* activeSettingName() const = 0; // 4
    virtual const IStringMap* settingsValues() const = 0; // 5
};

class IEngineInfo: public IRefCountable
{
public:
    virtual const char* text() const = 0; // 4
};

class IUtilityProvider: public IRefCountable
{
public:
    virtual int64_t reservedSlot4() const = 0; // 4
    virtual const IString* pluginHomeDirectory() const = 0; // 5
    virtual const char* reservedSlot6() const = 0; // 6
    virtual const char* deviceIdText() const = 0; // 7
};

class IEngine: public IRefCountable
{
public:
    // HostSession calls none of the reserved slots.
    virtual void setEngineInfo(const IRefCountable* info) = 0; // 4
    // Results come back through out, which the caller provides and reads after the call; the
    // caller keeps its own reference to the settings map passed in.
    virtual void doSetSettings(Result<const ISettingsResponse*>* out,
        const IStringMap* settings) = 0; // 5
    virtual void reservedQuery(Result<IRefCountable*>* out) = 0; // 6
    virtual void getManifest(Result<const IString*>* out) const = 0; // 7
    virtual bool isCompatible(const IRefCountable* object) const = 0; // 8
    virtual void reservedObtain(Result<IRefCountable*>* out, const IRefCountable* object) = 0; // 9
    virtual void doExecuteAction(Result<ActionResult>* out, IAction* action) = 0; // 10
    virtual void setHandler(IRefCountable* handler) = 0; // 11
    virtual void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* out,
        const IActiveSettingChangedAction* action) = 0; // 12
};

class IPlugin: public IRefCountable
{
public:
    // The host passes its UtilityProvider here and keeps its own reference.
    virtual void setUtilityProvider(IRefCountable* utilityProvider) = 0; // 4
    virtual void getManifest(Result<const IString*>* out) const = 0; // 5
    virtual void obtainEngine(Result<IEngine*>* out) = 0; // 6
};

class IRefCountableRegistry
{
public:
    virtual ~IRefCountableRegistry() = default;
    // Called by the plug-in when one of its objects is created or destroyed, with the count at
    // that moment.
    virtual void notifyCreated(const IRefCountable* object, int refCount) = 0;
    virtual void notifyDestroyed(const IRefCountable* object, int refCount) = 0;
};

class ILibContext
{
public:
    virtual ~ILibContext() = default;
    virtual void setName(const char* name) = 0;
    virtual void setRefCountableRegistry(IRefCountableRegistry* registry) = 0;
};

using CreateNxPlugin = IRefCountable* (*)();
using NxLibContext = ILibContext* (*)();
using NxSdkVersion = const char* (*)();
using NxSetUnitTestOptions = void (*)(const IStringMap*);

} // namespace hostsdk
