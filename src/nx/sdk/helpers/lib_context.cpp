/*
 * Keeps the library's single process-wide context and exports functions that hand it out, report
 * the SDK version string and store unit-test options. The name may be changed from the default
 * once, or set again to the same value. The registry may be set once and is deleted with the
 * context. Both setters lock the context's mutex, and a refused call prints a report and keeps the
 * old value.
 */
#include "lib_context.h"

#include <nx/kit/debug.h>
#include <nx/sdk/i_string_map.h>

namespace nx::sdk {

namespace {

const std::string kPrefix = "[nx::sdk::LibContext] ";

#if OSTREL_SDK_GENERATION == 5
constexpr const char* kSdkVersion = "5.1.0 R6";
#else
constexpr const char* kSdkVersion = "6.0.0 R4";
#endif

} // namespace

LibContext::~LibContext()
{
    delete m_refCountableRegistry;
}

void LibContext::setName(const char* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The report text is built before the check; toQuotedString renders a null name as null, so
    // building it never reads through a null pointer.
    const std::string message = "Attempt to change LibContext name from "
        + nx::kit::debug::toQuotedString(m_name) + " to " + nx::kit::debug::toQuotedString(name)
        + ".";
    // A null name must not reach std::string, so it is tested apart from the reported text.
    if (!NX_KIT_CHECK_AS(kPrefix, m_name == kDefaultName || (name && m_name == name),
        "m_name == kDefaultName || m_name == std::string(name)", message))
    {
        return;
    }
    // The checks are spelled out so that their reports carry the expected condition texts.
    bool reported = false;
    // A null or empty name is stored as kIncorrectName; e.g. setting "" from the default leaves
    // kIncorrectName, not an empty name.
    if (!name)
        reported = !NX_KIT_CHECK(kPrefix, name, "");
    else if (name[0] == '\0')
        reported = !NX_KIT_CHECK(kPrefix, name[0] != '\0', "");
    m_name = reported ? kIncorrectName : name;
}

void LibContext::setRefCountableRegistry(IRefCountableRegistry* registry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second registry is refused and not taken over; the first one stays owned.
    if (!NX_KIT_CHECK(kPrefix, !m_refCountableRegistry,
        "LibContext refCountableRegistry has already been set."))
    {
        return;
    }
    m_refCountableRegistry = registry;
}

LibContext& libContext()
{
    static LibContext context;
    return context;
}

std::map<std::string, std::string>& unitTestOptions()
{
    static std::map<std::string, std::string> options;
    return options;
}

} // namespace nx::sdk

nx::sdk::ILibContext* nxLibContext()
{
    return &nx::sdk::libContext();
}

const char* nxSdkVersion()
{
    return nx::sdk::kSdkVersion;
}

void nxSetUnitTestOptions(const nx::sdk::IStringMap* options)
{
    if (!options)
        return;
    auto& stored = nx::sdk::unitTestOptions();
    // Each call replaces all earlier options, while a null map leaves them as they were. Null keys
    // or values become empty strings, and a repeated key keeps its last value.
    stored.clear();
    for (int i = 0; i < options->count(); ++i)
    {
        const char* key = options->key(i);
        const char* value = options->value(i);
        stored[key ? key : ""] = value ? value : "";
    }
}
