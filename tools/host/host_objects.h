/*
 * Declares the host's implementations of the interfaces in host_sdk.h. HostObject gives every host
 * class reference counting and a place in a global live count. The remaining classes return fixed
 * or constructor-given data, and the two action classes take ownership of the maps passed to them.
 * RegistryLedger and Registry record the plug-in's own object creations and destructions, so that
 * leaks on both sides can be reported after unload.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "host_sdk.h"

namespace host {

/** Counts of the host's own objects still alive; the plug-in must release all it was given. */
std::atomic<int>& liveHostObjects();

/** Host-side reference counting for the objects the host hands to the plug-in. */
template<class I>
class HostObject: public I
{
public:
    // Each construction raises the global count and each destruction lowers it, so a non-zero
    // count after unload means some host object was never released.
    HostObject() { ++liveHostObjects(); }
    ~HostObject() override { --liveHostObjects(); }

    // No host object answers an interface query: every id gives null.
    hostsdk::IRefCountable* queryInterface(const char*) override { return nullptr; }
    int addRef() const override { return ++m_refCount; }
    int releaseRef() const override
    {
        // The object deletes itself when the last reference goes, so it must not be used again
        // once 0 is returned.
        const int count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }

private:
    // Starts at 1: the creator holds the first reference and may pass it on, as with a map given
    // to an Action.
    mutable std::atomic<int> m_refCount{1};
};

class HostString: public HostObject<hostsdk::IString>
{
public:
    explicit HostString(std::string text): m_text(std::move(text)) {}
    const char* str() const override { return m_text.c_str(); }

private:
    std::string m_text;
};

/** A map the host sends; forcedCount lets a test send a broken count. */
class HostStringMap: public HostObject<hostsdk::IStringMap>
{
public:
    explicit HostStringMap(std::map<std::string, std::string> items = {}, int forcedCount = 0);
    int count() const override;
    const char* key(int index) const override;
    const char* value(const char* key) const override;
    const char* value(int index) const override;

private:
    std::map<std::string, std::string> m_items;
    int m_forcedCount;
};

class UtilityProvider: public HostObject<hostsdk::IUtilityProvider>
{
public:
    UtilityProvider(std::string homeDir, std::string deviceId);
    // Reserved slots return fixed values so that the table keeps its layout.
    int64_t reservedSlot4() const override { return 0; }
    const hostsdk::IString* pluginHomeDirectory() const override;
    const char* reservedSlot6() const override { return ""; }
    const char* deviceIdText() const override { return m_deviceId.c_str(); }

    // Public so that a check can read them; mutable because the interface's getters are const.
    mutable std::atomic<int> homeDirectoryCalls{0};
    mutable std::atomic<int> deviceIdCalls{0};

private:
    std::string m_homeDir;
    std::string m_deviceId;
};

class EngineInfo: public HostObject<hostsdk::IEngineInfo>
{
public:
    explicit EngineInfo(std::string text): m_text(std::move(text)) {}
    const char* text() const override { return m_text.c_str(); }

private:
    std::string m_text;
};

class Action: public HostObject<hostsdk::IAction>
{
public:
    Action(std::string actionId, hostsdk::IStringMap* params);
    ~Action() override;
    const char* actionId() const override { return m_actionId.c_str(); }
    hostsdk::Uuid objectTrackId() const override { return m_trackId; }
    hostsdk::Uuid deviceId() const override { return m_deviceId; }
    hostsdk::IRefCountable* objectTrackInfo() const override;
    // A fixed timestamp, so what the plug-in reports can be compared with a known number.
    int64_t timestampUs() const override { return 1234567; }
    const hostsdk::IStringMap* params() const override;

private:
    std::string m_actionId;
    // Owned: one reference, released in the destructor; it may be null.
    hostsdk::IStringMap* m_params;
    // Owned: created in the constructor with one reference; objectTrackInfo hands out extra ones.
    hostsdk::IRefCountable* m_trackInfo;
    hostsdk::Uuid m_trackId;
    hostsdk::Uuid m_deviceId;
};

class ActiveSettingChangedAction: public HostObject<hostsdk::IActiveSettingChangedAction>
{
public:
    ActiveSettingChangedAction(std::string name, hostsdk::IStringMap* values);
    ~ActiveSettingChangedAction() override;
    const char* activeSettingName() const override { return m_name.c_str(); }
    const hostsdk::IStringMap* settingsValues() const override;

private:
    std::string m_name;
    hostsdk::IStringMap* m_values;
};

/** What the plug-in reported to the registry; kept outside the registry, which the plug-in owns. */
struct RegistryLedger
{
    std::mutex mutex;
    int created = 0;
    int destroyed = 0;
    int destroyedWithNonZeroCount = 0;
    // Plug-in objects reported as created and not yet destroyed; its size after unload is the leak
    // count.
    std::set<const void*> live;
};

RegistryLedger& registryLedger();

// Keeps no state of its own: both notifications go to the shared ledger, which outlives this
// object.
class Registry: public hostsdk::IRefCountableRegistry
{
public:
    void notifyCreated(const hostsdk::IRefCountable* object, int refCount) override;
    void notifyDestroyed(const hostsdk::IRefCountable* object, int refCount) override;
};

} // namespace host
