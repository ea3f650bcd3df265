/*
 * Base analytics engine that answers the host's calls, logs them with a per-engine prefix and
 * forwards them to overridable hooks. The prefix is built at construction without engine info and
 * rebuilt by setEngineInfo(); the prefix and the handler are guarded by m_mutex, while the output
 * flag is set only in the constructor. Settings pass through convertStringMap() into m_settings
 * before onSettingsReceived() runs. Action parameters are converted into a local map before
 * executeAction() runs, and a failed conversion sets an invalidParams error and skips the hook.
 */
#include "engine.h"

#include <nx/kit/debug.h>
#include <nx/sdk/helpers/error.h>
#include <nx/sdk/helpers/string.h>

namespace nx::sdk::analytics {

using nx::kit::debug::toAddressString;
using nx::kit::debug::toQuotedString;

Engine::Engine(bool outputEnabled, std::string instanceId):
    m_instanceId(std::move(instanceId))
{
    m_logOutput.outputEnabled = outputEnabled;
    m_logOutput.printPrefix = makePrintPrefix(m_instanceId, nullptr);
    print("Created IEngine @" + toAddressString(static_cast<const IRefCountable*>(this)) + " of "
        + libContext().name());
}

Engine::~Engine()
{
    print("Destroyed " + toAddressString(static_cast<const IRefCountable*>(this)));
}

void Engine::print(const std::string& text) const
{
    nx::kit::debug::print(printPrefix(), text);
}

std::string Engine::printPrefix() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logOutput.printPrefix;
}

std::string Engine::makePrintPrefix(
    const std::string& instanceId, const IRefCountable* engineInfo)
{
    // E.g. library name foo, instance id 2 and info text cam give "[foo_2_engine_cam] "; an empty
    // id drops "_2", and a null info text still adds a bare underscore.
    std::string prefix = "[" + libContext().name();
    if (!instanceId.empty())
        prefix += "_" + instanceId;
    prefix += "_engine";
    if (engineInfo)
    {
        const char* text = static_cast<const IEngineInfo*>(engineInfo)->text();
        prefix += "_" + std::string(text ? text : "");
    }
    return prefix + "] ";
}

void Engine::setEngineInfo(const IRefCountable* engineInfo)
{
    // The prefix is built before locking, so the lock covers only the swap.
    std::string prefix = makePrintPrefix(m_instanceId, engineInfo);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logOutput.printPrefix = std::move(prefix);
}

bool Engine::convertStringMap(Map* outMap, const IStringMap* stringMap,
    const std::string& caption, int indent, const std::set<std::string>& maskedKeys) const
{
    if (!stringMap)
    {
        print("ERROR: stringMap is null");
        return false;
    }
    const int count = stringMap->count();
    if (count < 0)
    {
        print("ERROR: " + caption + ": count is " + std::to_string(count));
        return false;
    }
    // Both early returns come before anything is stored, so outMap is untouched on failure.
    if (m_logOutput.outputEnabled)
    {
        const std::string pad(static_cast<size_t>(indent), ' ');
        if (!caption.empty())
            print(pad + caption + ":");
        print(pad + "{");
        // Every entry but the last is followed by a comma; a key in maskedKeys shows *** instead
        // of its value, and a null key is never masked.
        for (int i = 0; i < count; ++i)
        {
            const char* key = stringMap->key(i);
            const bool masked = key && maskedKeys.count(key) > 0;
            print(pad + "    " + toQuotedString(key) + ": "
                + (masked ? toQuotedString("***") : toQuotedString(stringMap->value(i)))
                + (i + 1 < count ? "," : ""));
        }
        print(pad + "}");
    }
    // Entries are merged rather than replaced: keys already in outMap stay, so m_settings keeps
    // keys that later maps omit. Null keys and values become empty strings, and a repeated key
    // keeps its last value.
    for (int i = 0; i < count; ++i)
    {
        const char* key = stringMap->key(i);
        const char* value = stringMap->value(i);
        (*outMap)[key ? key : ""] = value ? value : "";
    }
    return true;
}

void Engine::doSetSettings(
    Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    if (!outResult)
        return;
    if (!convertStringMap(&m_settings, settings, "Received settings", 0))
    {
        *outResult = Result<const ISettingsResponse*>(
            error(ErrorCode::invalidParams, "Unable to convert the input string map"));
        return;
    }
    *outResult = onSettingsReceived();
}

// Leaves outResult untouched.
void Engine::reservedQuery(Result<IRefCountable*>* /*outResult*/)
{
}

void Engine::getManifest(Result<const IString*>* outResult) const
{
    if (outResult)
        *outResult = Result<const IString*>(new String(manifestString()));
}

bool Engine::isCompatible(const IRefCountable* /*object*/) const
{
    return true;
}

void Engine::doExecuteAction(Result<ActionResult>* outResult, IAction* action)
{
    if (!outResult)
        return;
    if (!action)
    {
        print("doExecuteAction(): INTERNAL ERROR: action is null");
        *outResult = Result<ActionResult>(error(ErrorCode::invalidParams, "Action is null"));
        return;
    }
    // A null action id is logged as null and reaches executeAction() as an empty string.
    const char* actionId = action->actionId();
    if (m_logOutput.outputEnabled)
    {
        print("doExecuteAction():");
        print("{");
        print("    actionId: " + toQuotedString(actionId));
        print("    objectTrackId: " + action->objectTrackId().toString());
        print("    deviceId: " + action->deviceId().toString());
        print("    timestampUs: " + std::to_string(action->timestampUs()));
    }
    const Ptr<const IStringMap> params = toPtr(action->params());
    Map paramMap;
    // A null params map fails the conversion and yields the invalidParams error; otherwise the map
    // is printed indented four spaces inside the action block.
    if (!convertStringMap(&paramMap, params.get(), "params", 4))
    {
        *outResult = Result<ActionResult>(
            error(ErrorCode::invalidParams, "Invalid action parameters"));
        return;
    }
    if (m_logOutput.outputEnabled)
        print("}");
    *outResult = executeAction(actionId ? actionId : "", action->objectTrackId(),
        action->deviceId(), action->timestampUs(), toPtr(action->objectTrackInfo()), paramMap);
}

void Engine::setHandler(IRefCountable* handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = shareToPtr(handler);
}

// Leaves outResult untouched.
void Engine::doGetSettingsOnActiveSettingChange(
    Result<const IActiveSettingChangedResponse*>* /*outResult*/,
    const IActiveSettingChangedAction* /*action*/)
{
}

Result<const ISettingsResponse*> Engine::onSettingsReceived()
{
    return Result<const ISettingsResponse*>(nullptr);
}

Result<ActionResult> Engine::executeAction(
    const std::string& /*actionId*/,
    Uuid /*objectTrackId*/,
    Uuid /*deviceId*/,
    int64_t /*timestampUs*/,
    Ptr<IRefCountable> /*objectTrackInfo*/,
    const Map& /*params*/)
{
    // Default hook: a success holding a default ActionResult.
    return Result<ActionResult>(ActionResult{});
}

} // namespace nx::sdk::analytics
