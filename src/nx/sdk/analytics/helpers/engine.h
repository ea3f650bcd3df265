#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nx/sdk/analytics/i_engine.h>
#include <nx/sdk/helpers/ref_countable.h>
#include <nx/sdk/ptr.h>

namespace nx::sdk::analytics {

/**
 * Host-facing engine object: answers slots 4 to 12, turns them into hooks and logs in fixed
 * words. Called on host threads; setHandler() and the print prefix take the engine's mutex.
 */
class Engine: public RefCountable<IEngine>
{
public:
    using Map = std::map<std::string, std::string>;

    struct LogOutput
    {
        bool outputEnabled = false;
        std::string printPrefix;
    };

    Engine(bool outputEnabled, std::string instanceId);
    ~Engine() override;

    void setEngineInfo(const IRefCountable* engineInfo) override;
    void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings) override;
    void reservedQuery(Result<IRefCountable*>* outResult) override;
    void getManifest(Result<const IString*>* outResult) const override;
    bool isCompatible(const IRefCountable* object) const override;
    void doExecuteAction(Result<ActionResult>* outResult, IAction* action) override;
    void setHandler(IRefCountable* handler) override;
    void doGetSettingsOnActiveSettingChange(
        Result<const IActiveSettingChangedResponse*>* outResult,
        const IActiveSettingChangedAction* action) override;

    /** "[" + library name + ("_" + instanceId) + "_engine" + ("_" + engine info) + "] ". */
    static std::string makePrintPrefix(
        const std::string& instanceId, const IRefCountable* engineInfo);

    /** Any thread; setEngineInfo() may replace it meanwhile. */
    std::string printPrefix() const;

protected:
    virtual std::string manifestString() const = 0; //< Slot 13.
    virtual Result<const ISettingsResponse*> onSettingsReceived(); //< Slot 14.
    virtual Result<ActionResult> executeAction( //< Slot 15.
        const std::string& actionId,
        Uuid objectTrackId,
        Uuid deviceId,
        int64_t timestampUs,
        Ptr<IRefCountable> objectTrackInfo,
        const Map& params);

    /**
     * Reads a host map into outMap and, with output enabled, prints it as a block; the values
     * of maskedKeys are printed as "***". Returns false (and always prints why) for a null map
     * or a negative count.
     */
    bool convertStringMap(Map* outMap, const IStringMap* stringMap, const std::string& caption,
        int indent, const std::set<std::string>& maskedKeys = {}) const;

    /** Prints one line with the engine's prefix. */
    void print(const std::string& text) const;

private:
    LogOutput m_logOutput;
    mutable std::mutex m_mutex; //< Guards the handler and the print prefix.
    Map m_settings;
    Ptr<IRefCountable> m_handler;
    const std::string m_instanceId;
};

} // namespace nx::sdk::analytics
