// A minimal plug-in built from the frame alone, for driving the frame through the stand-in host.

#include <nx/sdk/analytics/helpers/engine.h>
#include <nx/sdk/analytics/helpers/plugin.h>
#include <nx/sdk/helpers/lib_context.h>

namespace {

using namespace nx::sdk;

// Engine with output enabled, a fixed id and a manifest that declares empty capabilities.
class TestEngine: public analytics::Engine
{
public:
    TestEngine(): Engine(/*outputEnabled*/ true, "nx.test.frame") {}
    // Answers with an ok result that carries no object.
    void reservedObtain(Result<IRefCountable*>* out, const IRefCountable*) override
    {
        *out = Result<IRefCountable*>(nullptr);
    }

protected:
    std::string manifestString() const override { return "{\n    \"capabilities\": \"\"\n}\n"; }
};

class TestPlugin: public analytics::Plugin
{
public:
    std::string instanceId() const override { return "nx.test.frame"; }

protected:
    // Each engine request builds a new TestEngine, and the result takes over the reference that
    // new gave.
    Result<analytics::IEngine*> doObtainEngine() override
    {
        return Result<analytics::IEngine*>(new TestEngine());
    }
    std::string manifestString() const override
    {
        return R"({"id": "nx.test.frame", "engineSettingsModel": {"type": "Settings", "items": []}})";
    }
};

} // namespace

// Exported entry point that returns a new TestPlugin holding its single starting reference.
NX_PLUGIN_API nx::sdk::IRefCountable* createNxPlugin()
{
    return new TestPlugin();
}
