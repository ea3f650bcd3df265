#pragma once

#include <nx/sdk/analytics/helpers/plugin.h>

#include <download/curl_support.h>

namespace nx::vms_server_plugins::analytics::sample {

/** The plug-in object that createNxPlugin() hands to the host. */
class Plugin: public nx::sdk::analytics::Plugin
{
public:
    static constexpr const char* kInstanceId = "nx.stub.ostrel-service";

    std::string instanceId() const override;

protected:
    /** A new engine with one reference, for the host. */
    nx::sdk::Result<nx::sdk::analytics::IEngine*> doObtainEngine() override;
    /** The manifest, with the install model embedded as an object. */
    std::string manifestString() const override;

private:
    /** Released with the plug-in, on the host's thread: not at unload, under the loader lock. */
    ostrel::curl::GlobalUse m_curl;
};

} // namespace nx::vms_server_plugins::analytics::sample
