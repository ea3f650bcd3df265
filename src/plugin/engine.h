#pragma once

#include <nx/sdk/analytics/helpers/engine.h>
#include <nx/sdk/helpers/settings_response.h>

#include <memory>

class AgentHandler;
class SharedAgentHandler;
struct RegistrationRequest;

namespace nx::vms_server_plugins::analytics::sample {

class Plugin;

/**
 * Applies the settings page: installs the agent, registers or removes the system, reports
 * status. Shares the agent handler of its plug-in folder (and its worker thread
 * "ostrel-plugin-thread") with the other engines of this process. Its hooks run on host threads
 * and block, at most for the request time-out, while the agent answers.
 */
class Engine: public nx::sdk::analytics::Engine
{
public:
    Engine(Plugin* plugin, nx::sdk::Ptr<nx::sdk::IRefCountable> utilityProvider);
    ~Engine() override;

    void doSetSettings(nx::sdk::Result<const nx::sdk::ISettingsResponse*>* outResult,
        const nx::sdk::IStringMap* settings) override;
    bool isCompatible(const nx::sdk::IRefCountable* object) const override;
    void reservedObtain(nx::sdk::Result<nx::sdk::IRefCountable*>* outResult,
        const nx::sdk::IRefCountable* object) override;
    void doGetSettingsOnActiveSettingChange(
        nx::sdk::Result<const nx::sdk::IActiveSettingChangedResponse*>* outResult,
        const nx::sdk::analytics::IActiveSettingChangedAction* action) override;

protected:
    std::string manifestString() const override;

private:
    void applyRegistration(const Map& settings, nx::sdk::SettingsResponse* response);
    void protectPassword(std::string* password, const char* marker, const char* settingName,
        nx::sdk::SettingsResponse* response);
    bool isRemovalRefused();

    Plugin* const m_plugin;
    nx::sdk::Ptr<nx::sdk::IRefCountable> m_utilityProvider;
    std::shared_ptr<SharedAgentHandler> m_shared;
    AgentHandler* m_handler = nullptr;
};

} // namespace nx::vms_server_plugins::analytics::sample
