#pragma once

#include <QString>

#include "plugin_library.h"

namespace host {

/**
 * Drives every exported function and every interface slot of a loaded plug-in through the
 * host's own declarations and checks what comes back, including bad input. Prints one line a
 * check ("ok: ..." or "FAIL: ...").
 */
class AbiCheck
{
public:
    AbiCheck(PluginLibrary& library, QString homeDir);

    /** Returns the number of failed checks. */
    int run();

private:
    bool check(bool condition, const QString& what);
    void checkExports();
    void checkPluginIds(hostsdk::IRefCountable* plugin);
    void checkEngine(hostsdk::IEngine* engine);
    void checkEngineSettings(hostsdk::IEngine* engine);
    void checkEngineActions(hostsdk::IEngine* engine);
    void checkQueries(hostsdk::IRefCountable* object, const char* const* accepted,
        const QString& what);
    void checkLedger();

    PluginLibrary& m_library;
    QString m_homeDir;
    int m_failures = 0;
};

} // namespace host
