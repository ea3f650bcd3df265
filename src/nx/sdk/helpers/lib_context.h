#pragma once

#include <map>
#include <mutex>
#include <string>

#include "../i_lib_context.h"

namespace nx::sdk {

/** The library's single context: its diagnostic name and the host's optional registry. */
class LibContext: public ILibContext
{
public:
    static constexpr const char* kDefaultName = "unnamed_lib_context";
    static constexpr const char* kIncorrectName = "incorrectly_named_lib_context";

    ~LibContext() override;

    /** The first naming wins; any other renaming is refused with an assertion report. */
    void setName(const char* name) override;
    /** Accepted once; a second registry is reported and neither kept nor deleted. */
    void setRefCountableRegistry(IRefCountableRegistry* registry) override;

    /** Read without a lock, as every log line does. */
    const std::string& name() const { return m_name; }
    IRefCountableRegistry* refCountableRegistry() const { return m_refCountableRegistry; }

private:
    std::string m_name = kDefaultName;
    IRefCountableRegistry* m_refCountableRegistry = nullptr;
    std::mutex m_mutex;
};

/** The context that nxLibContext() hands to the host, created on first use. */
LibContext& libContext();

/** The options stored by nxSetUnitTestOptions(); nothing else reads them. */
std::map<std::string, std::string>& unitTestOptions();

} // namespace nx::sdk

#if defined(_WIN32)
    #define NX_PLUGIN_API extern "C" __declspec(dllexport)
#else
    #define NX_PLUGIN_API extern "C" __attribute__((visibility("default")))
#endif

namespace nx::sdk { class IStringMap; }

NX_PLUGIN_API nx::sdk::ILibContext* nxLibContext();
NX_PLUGIN_API const char* nxSdkVersion();
NX_PLUGIN_API void nxSetUnitTestOptions(const nx::sdk::IStringMap* options);
