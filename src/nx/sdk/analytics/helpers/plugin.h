#pragma once

#include <functional>
#include <string>

#include <nx/sdk/analytics/i_plugin.h>
#include <nx/sdk/helpers/ref_countable.h>
#include <nx/sdk/ptr.h>

namespace nx::sdk::analytics {

/**
 * Host-facing plugin object: answers slots 4 to 6 and turns them into the hooks below.
 * Called on host threads; the base itself takes no lock.
 */
class Plugin: public RefCountable<IPlugin>
{
public:
    using CreateEngine = std::function<IEngine*(Plugin*)>;

    Plugin();
    /** Deprecated forms: a fixed manifest or an engine factory instead of the hooks. */
    Plugin(std::string pluginManifest, CreateEngine createEngine);
    ~Plugin() override;

    void setUtilityProvider(IRefCountable* utilityProvider) override;
    void getManifest(Result<const IString*>* outResult) const override;
    void obtainEngine(Result<IEngine*>* outResult) override;

    virtual std::string instanceId() const; //< Slot 7.

    Ptr<IRefCountable> utilityProvider() const { return m_utilityProvider; }

protected:
    virtual Result<IEngine*> doObtainEngine(); //< Slot 8.
    virtual std::string manifestString() const; //< Slot 9.

private:
    void printCreatedOrDestroyed(const char* what) const;

    std::string m_pluginManifest;
    CreateEngine m_createEngine;
    Ptr<IRefCountable> m_utilityProvider;
};

} // namespace nx::sdk::analytics
