#pragma once

#include <memory>
#include <string>

#include <download/curl_support.h>

class AgentHandler;
struct AgentFolder;
class QThread;

/**
 * The one agent handler of a plug-in folder in this process, with its worker thread
 * "ostrel-plugin-thread": engines of the plug-in share it, so that one agent runs per folder
 * however many engines the host holds, and however the host spells the folder (through a link,
 * or the sibling flavour's folder whose agent it uses). Made by the first engine that asks for
 * it, kept while any engine holds it; the last release stops the agent and ends the thread,
 * within the request time-out and a little more. Each engine keeps its own settings, texts and
 * messages.
 */
class SharedAgentHandler
{
public:
    /**
     * Any host thread. The handler of homeDir's folder, made (and its first start queued) when
     * none is held; deviceId is that of the first engine. Waits while a released handler of the
     * same folder is still being torn down, at most the request time-out.
     */
    static std::shared_ptr<SharedAgentHandler> acquire(const std::string& deviceId,
        const std::string& homeDir);

    /** The last holder: asks the worker to stop what it does, stops the agent (on the worker
     * thread) and waits for the thread, at most the request time-out and a little more. */
    ~SharedAgentHandler();

    AgentHandler* handler() const { return m_handler; }

private:
    SharedAgentHandler(const std::string& deviceId, const AgentFolder& folder, std::string key);

    const ostrel::curl::GlobalUse m_curl; //< Released once the worker thread has ended.
    const std::string m_key;
    const unsigned long long m_serial; //< Tells its registry entry from a later one's.
    QThread* m_thread = nullptr;
    AgentHandler* m_handler = nullptr;
};
