/*
 * Implements the host-side objects handed to the plug-in and the registry that the plug-in reports
 * its own objects to. Each host object starts with one reference. Getters that hand out a held
 * object add a reference first, so the plug-in has to release every such result it gets. Registry
 * calls only update the shared ledger under its mutex, and HostSession reads that ledger after
 * unloading.
 */
#include "host_objects.h"

#include <iterator>

namespace host {

std::atomic<int>& liveHostObjects()
{
    // A function-local static, created on first use and shared by every HostObject instantiation.
    static std::atomic<int> count{0};
    return count;
}

HostStringMap::HostStringMap(std::map<std::string, std::string> items, int forcedCount):
    m_items(std::move(items)), m_forcedCount(forcedCount)
{
}

int HostStringMap::count() const
{
    // A non-zero forcedCount overrides the real size, so a test can report more or fewer entries
    // than exist; key and value by index still check the real size and return null past it.
    return m_forcedCount != 0 ? m_forcedCount : static_cast<int>(m_items.size());
}

const char* HostStringMap::key(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_items.size()))
        return nullptr;
    // std::map keeps keys sorted, so index i is the i-th key in sorted order, and each lookup
    // walks i steps from the start.
    return std::next(m_items.begin(), index)->first.c_str();
}

const char* HostStringMap::value(const char* key) const
{
    if (!key)
        return nullptr;
    const auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second.c_str();
}

const char* HostStringMap::value(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_items.size()))
        return nullptr;
    return std::next(m_items.begin(), index)->second.c_str();
}

UtilityProvider::UtilityProvider(std::string homeDir, std::string deviceId):
    m_homeDir(std::move(homeDir)), m_deviceId(std::move(deviceId))
{
}

const hostsdk::IString* UtilityProvider::pluginHomeDirectory() const
{
    // Counts calls so a check can see whether the plug-in asked for its home directory; each call
    // returns a new string that the caller has to release.
    ++homeDirectoryCalls;
    return new HostString(m_homeDir);
}

Action::Action(std::string actionId, hostsdk::IStringMap* params):
    m_actionId(std::move(actionId)), m_params(params), m_trackInfo(new HostString("track"))
{
    // Fixed ids, track bytes 0..15 and device bytes 0xF0..0xFF, so a check can recognise them
    // after they pass through the plug-in.
    for (int i = 0; i < 16; ++i)
    {
        m_trackId.bytes[i] = static_cast<uint8_t>(i);
        m_deviceId.bytes[i] = static_cast<uint8_t>(0xF0 + i);
    }
}

Action::~Action()
{
    // The action owns the one reference to params it was given and the single reference to the
    // track info it created.
    if (m_params)
        m_params->releaseRef();
    m_trackInfo->releaseRef();
}

hostsdk::IRefCountable* Action::objectTrackInfo() const
{
    m_trackInfo->addRef();
    return m_trackInfo;
}

const hostsdk::IStringMap* Action::params() const
{
    if (m_params)
        m_params->addRef();
    return m_params;
}

ActiveSettingChangedAction::ActiveSettingChangedAction(
    std::string name, hostsdk::IStringMap* values):
    m_name(std::move(name)), m_values(values)
{
}

ActiveSettingChangedAction::~ActiveSettingChangedAction()
{
    if (m_values)
        m_values->releaseRef();
}

const hostsdk::IStringMap* ActiveSettingChangedAction::settingsValues() const
{
    if (m_values)
        m_values->addRef();
    return m_values;
}

RegistryLedger& registryLedger()
{
    static RegistryLedger ledger;
    return ledger;
}

// The count is ignored at creation; only destruction checks it.
void Registry::notifyCreated(const hostsdk::IRefCountable* object, int /*refCount*/)
{
    RegistryLedger& ledger = registryLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ++ledger.created;
    ledger.live.insert(object);
}

void Registry::notifyDestroyed(const hostsdk::IRefCountable* object, int refCount)
{
    RegistryLedger& ledger = registryLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ++ledger.destroyed;
    // An object destroyed while its reported count was not zero is tallied separately; erasing a
    // pointer that was never inserted changes nothing.
    if (refCount != 0)
        ++ledger.destroyedWithNonZeroCount;
    ledger.live.erase(object);
}

} // namespace host
