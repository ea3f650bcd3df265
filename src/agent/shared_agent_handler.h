#pragma once

#include <memory>
#include <string>

#include <download/curl_support.h>

class AgentHandler;
class QThread;

/**
 * The one agent handler of a plug-in folder in this process, with its worker thread
 * "ostrel-plugin-thread": engines of the plug-in share it, so that one agent runs per folder
 * however many engines the host holds. Made by the first engine that asks for it, kept while any
 * engine holds it; the last release stops the agent and ends the thread. Each engine keeps its
 * own settings, texts and messages.
 */
class SharedAgentHandler
{
public:
    /**
     * Any host thread. The handler of homeDir's folder, made (and its first start queued) when
     * none is held; deviceId is that of the first engine. Waits while a released handler of the
     * same folder is still being torn down.
     */
    static std::shared_ptr<SharedAgentHandler> acquire(const std::string& deviceId,
        const std::string& homeDir);

    /** The last holder: stops the agent (on the worker thread) and waits for the thread. */
    ~SharedAgentHandler();

    AgentHandler* handler() const { return m_handler; }

private:
    SharedAgentHandler(const std::string& deviceId, const std::string& homeDir, std::string key);

    const ostrel::curl::GlobalUse m_curl; //< Released once the worker thread has ended.
    const std::string m_key;
    QThread* m_thread = nullptr;
    AgentHandler* m_handler = nullptr;
};
