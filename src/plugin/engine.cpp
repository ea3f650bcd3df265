/*
 * Drives the plug-in's settings page through the agent handler that engines share. doSetSettings
 * has the agent downloaded unless "install" is "false". It then returns either the full model or,
 * through applyRegistration, the result of registering or removing the system.
 * doGetSettingsOnActiveSettingChange answers the "register" toggle and the "check-agent" button.
 * The constructor takes the home directory and device id from the utility provider to acquire the
 * shared handler, and the destructor drops this engine's share.
 */
#include "engine.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <agent/agent_handler.h>
#include <agent/shared_agent_handler.h>
#include <nx/sdk/helpers/action_response.h>
#include <nx/sdk/helpers/active_setting_changed_response.h>
#include <nx/sdk/helpers/error.h>
#include <nx/sdk/i_utility_provider.h>

#include "credentials.h"
#include "json_writer.h"
#include "plugin.h"
#include "settings_models.h"

namespace nx::vms_server_plugins::analytics::sample {

using namespace nx::sdk;

namespace {

// Shown when the user clears "register" while removal is refused.
constexpr const char* kRemovalRefusedText =
    "Please visit Ostrel website and delete the system\nto stop Ostrel service for this system.";
constexpr const char* kNotRunningText =
    "Agent is currently not running correctly. Please check if the agent is installed properly.";
constexpr const char* kInstallingText =
    "The Ostrel agent is being installed or updated. Please check its status again in a moment.";
constexpr const char* kSupervisedElsewhereText = "The Ostrel agent of this recorder is "
    "supervised by another process of the media server. Please check its status there.";
// Typed passwords must never reach the host's log.
const std::set<std::string> kMaskedSettings = {"password", "Ostrel-password"};

// Returns an empty string for a missing name, so an absent setting and an empty one compare alike.
std::string valueOf(const Engine::Map& settings, const std::string& name)
{
    const auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
}

/** ASCII letters only, whatever the locale: a single-byte locale would rewrite UTF-8 bytes. */
std::string upperCased(std::string text)
{
    // For example, "ab1é" becomes "AB1é": bytes outside a to z are left untouched.
    for (char& c: text)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Keeps the items of kBaseModel and appends a Banner with the given icon and text, then the
// "check-agent" button. If kBaseModel does not parse, the items start empty.
std::string rewrittenBaseModel(const std::string& icon, const std::string& text)
{
    QJsonObject model = QJsonDocument::fromJson(QByteArray::fromStdString(ostrel::models::kBaseModel)).object();
    QJsonArray items = model.value("items").toArray();
    items.append(QJsonObject{{"type", "Banner"}, {"icon", QString::fromStdString(icon)},
        {"text", QString::fromUtf8(text.c_str())}});
    items.append(QJsonObject{{"type", "Button"}, {"name", "check-agent"},
        {"caption", "check status"}, {"description", "check status such as the version of agent."},
        {"isActive", true}});
    model.insert("items", items);
    return ostrel::toCompactJson(model);
}

} // namespace

Engine::Engine(Plugin* plugin, Ptr<IRefCountable> utilityProvider):
    nx::sdk::analytics::Engine(/*outputEnabled*/ true, plugin->instanceId()),
    m_plugin(plugin),
    m_utilityProvider(std::move(utilityProvider))
{
    std::string homeDir;
    std::string deviceId;
    if (m_utilityProvider)
    {
        // The provider is used directly through IUtilityProvider's slots 5 and 7.
        const auto* utility = static_cast<const IUtilityProvider*>(m_utilityProvider.get());
        if (const IString* home = utility->pluginHomeDirectory())
        {
            const char* text = home->str(); //< A faulty host may give no text: none is empty.
            homeDir = text ? text : "";
            // pluginHomeDirectory hands the caller a reference, so it is released once the text is
            // copied.
            home->releaseRef();
        }
        // This text belongs to the host, so it is copied and not released.
        if (const char* id = utility->deviceIdText())
            deviceId = id;
    }
    // Without a provider, both the device id and the home directory are empty.
    m_shared = SharedAgentHandler::acquire(deviceId, homeDir);
    m_handler = m_shared->handler();
}

Engine::~Engine()
{
    qInfo() << "[Ostrel] Engine .dtor";
    if (m_shared.use_count() > 1)
        qInfo() << "[Ostrel] The agent handler stays with the other engines of this folder";
    // Cleared first, so the raw pointer never outlives the share that keeps the handler alive.
    m_handler = nullptr;
    m_shared.reset(); //< The last engine stops the agent and ends the worker thread here.
    qInfo() << "[Ostrel] Engine .dtor return";
}

std::string Engine::manifestString() const
{
    return ostrel::models::kEngineManifest;
}

bool Engine::isCompatible(const IRefCountable* /*object*/) const
{
    return false;
}

// Answers with a null value and no error.
void Engine::reservedObtain(Result<IRefCountable*>* outResult, const IRefCountable* /*object*/)
{
    if (outResult)
        *outResult = Result<IRefCountable*>(nullptr);
}

void Engine::doSetSettings(Result<const ISettingsResponse*>* outResult,
    const IStringMap* settingsMap)
{
    // Without an output slot nothing is done, not even the download.
    if (!outResult)
        return;
    qInfo() << "[Ostrel] doSetSettings()";
    Map settings;
    // kMaskedSettings keeps typed passwords out of the log; a map that cannot be read yields
    // invalidParams.
    if (!convertStringMap(&settings, settingsMap, "Received settings", 0, kMaskedSettings))
    {
        *outResult = Result<const ISettingsResponse*>(
            error(ErrorCode::invalidParams, "Unable to convert the input string map"));
        return;
    }
    auto response = toPtr(new SettingsResponse());
    // "false" returns an empty response. "true" downloads and returns the full model. Any other
    // value, including a missing one, downloads and applies registration only when a "register"
    // key is present.
    const std::string install = valueOf(settings, "install");
    if (install == "false")
    {
        qInfo() << "[Ostrel] install=false";
    }
    else
    {
        qInfo() << "[Ostrel] calling downloadAgent()";
        // Blocks this host thread until the agent answers or the request times out.
        m_handler->downloadAgent(false);
        qInfo() << "[Ostrel] returned from downloadAgent()";
        if (install == "true")
        {
            qInfo() << "[Ostrel] install=true";
            response->setModel(ostrel::models::kFullModel);
        }
        else if (settings.count("register"))
        {
            applyRegistration(settings, response.get());
        }
    }
    *outResult = Result<const ISettingsResponse*>(response.releasePtr());
}

// A value that contains the marker is the stored form: the text before its last marker is
// decrypted into the request, and a failed decryption leaves it empty. A plain value stays plain
// in the request, and its encrypted form plus the marker is written back, so the next submission
// carries the stored form.
void Engine::protectPassword(std::string* password, const char* marker, const char* settingName,
    SettingsResponse* response)
{
    const size_t at = password->rfind(marker);
    if (at != std::string::npos)
        *password = ostrel::decryptCredential(password->substr(0, at));
    else
        response->setValue(settingName, ostrel::encryptCredential(*password) + marker);
}

bool Engine::isRemovalRefused()
{
    AgentStatus status;
    m_handler->getAgentStatus(status);
    // Any failure to get the status counts as not refused.
    return status.ok && status.registered && !status.allowDereg;
}

void Engine::applyRegistration(const Map& settings, SettingsResponse* response)
{
    RegistrationRequest request;
    request.accountNumber = valueOf(settings, "Ostrel-AccountId");
    request.serviceUser = valueOf(settings, "Ostrel-email");
    request.servicePassword = valueOf(settings, "Ostrel-password");
    request.hostUser = valueOf(settings, "username");
    request.hostPassword = valueOf(settings, "password");
    request.location = valueOf(settings, "location");
    request.doRegister = valueOf(settings, "register") == "true";
    // When a required field is empty, nothing is written to the response and no model is set.
    if (request.accountNumber.empty() || request.serviceUser.empty()
        || request.servicePassword.empty() || request.hostUser.empty()
        || request.hostPassword.empty())
    {
        return;
    }
    const std::string accountId = upperCased(request.accountNumber);
    // For example, "ab12" becomes "AB12" and is written back so the page shows the corrected id.
    if (accountId != request.accountNumber)
    {
        request.accountNumber = accountId;
        response->setValue("Ostrel-AccountId", accountId);
    }
    protectPassword(&request.servicePassword, ostrel::kServicePasswordMarker, "Ostrel-password",
        response);
    protectPassword(&request.hostPassword, ostrel::kHostPasswordMarker, "password", response);

    // A refused removal sets the toggle back to "true" and skips registerAgent, leaving the model
    // unset.
    if (!request.doRegister && isRemovalRefused())
    {
        response->setValue("register", "true");
        return;
    }
    qInfo() << "[Ostrel] calling registerAgent()";
    std::string message;
    const int result = m_handler->registerAgent(request, message);
    qInfo() << "[Ostrel] returned from registerAgent()";
    std::string icon = "warning";
    // On 0 the message is replaced with a confirmation; on any other result the handler's message
    // is shown with the warning icon.
    if (result == 0)
    {
        icon = "info";
        message = request.doRegister ? "The system is registered to : " + accountId
            : "The system is removed from Ostrel service.";
    }
    const std::string notice = m_handler->takeNotice(AgentHandler::NoticeFor::Registration);
    // A pending registration notice goes on its own line above the message.
    if (!notice.empty())
        message = notice + "\n" + message;
    // The response is new and has no model yet, so this string overload always sets it.
    response->setModel(std::string(rewrittenBaseModel(icon, message)));
    qInfo() << "[Ostrel] doSetSettings() returning";
}

void Engine::doGetSettingsOnActiveSettingChange(
    Result<const IActiveSettingChangedResponse*>* outResult,
    const nx::sdk::analytics::IActiveSettingChangedAction* action)
{
    if (!outResult)
        return;
    // A missing action or name matches no branch, so both responses stay empty.
    const std::string name = action && action->activeSettingName()
        ? action->activeSettingName() : "";
    Map values;
    if (action)
    {
        // toPtr adopts the returned map's reference and releases it at the end of this block; a
        // null map gives no values, and null keys or values become empty strings.
        const auto map = toPtr(action->settingsValues());
        for (int i = 0; map && i < map->count(); ++i)
        {
            const char* key = map->key(i);
            const char* value = map->value(i);
            values[key ? key : ""] = value ? value : "";
        }
    }
    auto settingsResponse = toPtr(new SettingsResponse());
    auto actionResponse = toPtr(new ActionResponse());
    qInfo() << "[Ostrel] doGetSettingsOnActiveSettingChange()  setting ID:"
            << QString::fromStdString(name);
    if (name == "register")
    {
        // Refuses only when the submitted toggle is not "true" and isRemovalRefused holds.
        if (valueOf(values, "register") != "true" && isRemovalRefused())
        {
            actionResponse->setMessageToUser(kRemovalRefusedText);
            settingsResponse->setValue("register", "true");
        }
    }
    else if (name == "check-agent")
    {
        AgentStatus status;
        m_handler->getAgentStatus(status);
        const std::string notice = m_handler->takeNotice(AgentHandler::NoticeFor::Status);
        // Puts any status notice first. Then it shows the versions and activation when the status
        // is ok. Otherwise it shows the progress text, or the installing text when there is no
        // progress. Failing those, it shows the text for an agent supervised elsewhere, and in the
        // last case the text for an agent that is not running.
        actionResponse->setMessageToUser((notice.empty() ? std::string() : notice + "\n")
            + (status.ok
            ? std::string("Plugin version : ") + ostrel::models::kPluginVersion
                + "\nAgent version : " + status.version + "\nAgent status : "
                + (status.registered ? "activated" : "deactivated")
            : status.installing ? (status.progress.empty() ? std::string(kInstallingText)
                : status.progress + " Please check its status again in a moment.")
            : status.supervisedElsewhere ? kSupervisedElsewhereText : kNotRunningText));
    }
    auto response = toPtr(new ActiveSettingChangedResponse());
    // Both parts are attached even when they are empty.
    response->setSettingsResponse(settingsResponse);
    response->setActionResponse(actionResponse);
    *outResult = Result<const IActiveSettingChangedResponse*>(response.releasePtr());
    qInfo() << "[Ostrel] doGetSettingsOnActiveSettingChange() returning";
}

} // namespace nx::vms_server_plugins::analytics::sample
