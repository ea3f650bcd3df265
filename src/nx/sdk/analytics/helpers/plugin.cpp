/*
 * Base analytics plugin that logs its creation and destruction and answers the host's manifest and
 * engine requests. Values given to the deprecated constructor take precedence: a non-empty
 * manifest string replaces manifestString(), and an engine factory replaces doObtainEngine(). The
 * default hooks only print an assertion report and return an internalError or an empty manifest,
 * so a subclass must override them or use that constructor.
 */
#include "plugin.h"

#include <nx/kit/debug.h>
#include <nx/sdk/helpers/error.h>
#include <nx/sdk/helpers/string.h>

namespace nx::sdk::analytics {

namespace {

const std::string& prefix()
{
    // Computed once from this file's path, giving "[plugin] ".
    static const std::string value = nx::kit::debug::filePrefix(__FILE__);
    return value;
}

void printError(const std::string& message)
{
    nx::kit::debug::print(prefix(), "ERROR: " + libContext().name() + ": " + message);
}

} // namespace

Plugin::Plugin()
{
    printCreatedOrDestroyed("Created");
}

Plugin::Plugin(std::string pluginManifest, CreateEngine createEngine):
    m_pluginManifest(std::move(pluginManifest)),
    m_createEngine(std::move(createEngine))
{
    printCreatedOrDestroyed("Created");
}

Plugin::~Plugin()
{
    printCreatedOrDestroyed("Destroyed");
}

void Plugin::printCreatedOrDestroyed(const char* what) const
{
    nx::kit::debug::print(prefix(), std::string(what) + " IPlugin @"
        + nx::kit::debug::toAddressString(static_cast<const IRefCountable*>(this)) + " of "
        + libContext().name());
}

void Plugin::setUtilityProvider(IRefCountable* utilityProvider)
{
    m_utilityProvider = shareToPtr(utilityProvider);
}

void Plugin::getManifest(Result<const IString*>* outResult) const
{
    if (!outResult)
        return;
    const std::string manifest =
        m_pluginManifest.empty() ? manifestString() : m_pluginManifest;
    *outResult = Result<const IString*>(new String(manifest));
}

void Plugin::obtainEngine(Result<IEngine*>* outResult)
{
    if (!outResult)
        return;
    if (m_createEngine)
    {
        // The factory's engine goes into the result as is; a null one becomes an otherError result
        // and a log line.
        if (IEngine* engine = m_createEngine(this))
        {
            *outResult = Result<IEngine*>(engine);
            return;
        }
        printError("Unable to create Engine");
        *outResult = Result<IEngine*>(error(ErrorCode::otherError, "Unable to create Engine"));
        return;
    }
    *outResult = doObtainEngine();
    const Error& e = outResult->error;
    // Any error code, or a message even with noError, is logged; a missing message logs only the
    // library name.
    if (e.errorCode != ErrorCode::noError || e.errorMessage)
        printError(e.errorMessage ? e.errorMessage->str() : "");
}

std::string Plugin::instanceId() const
{
    return "";
}

Result<IEngine*> Plugin::doObtainEngine()
{
    static const std::string kMessage = "Either doObtainEngine() should be overridden, or the "
        "constructor with createEngine argument (deprecated) should be called.";
    NX_KIT_CHECK(prefix(), false, kMessage);
    return Result<IEngine*>(error(ErrorCode::internalError, kMessage));
}

std::string Plugin::manifestString() const
{
    NX_KIT_CHECK(prefix(), false, "Either manifestString() should be overridden, or the "
        "constructor with pluginManifest argument (deprecated) should be called.");
    return "";
}

} // namespace nx::sdk::analytics
