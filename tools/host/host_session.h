#pragma once

#include <memory>
#include <vector>

#include <QTcpServer>

#include <QString>
#include <QStringList>
#include <QTextStream>

#include "host_objects.h"
#include "plugin_library.h"
#include "settings_page.h"

namespace host {

/**
 * What a media server does with one plug-in, one command at a time: load it, show its page,
 * obtain an engine, apply settings, press buttons, unload. Commands come from a script, a
 * prompt or the command line; "expect" commands turn a script into a test.
 */
class HostSession
{
public:
    struct Options
    {
        QString homeDir;
        QString deviceId = "{11111111-2222-3333-4444-555555555555}";
        QString libName = "ostrel_service_plugin";
    };

    HostSession(Options options, QTextStream& out);
    ~HostSession();

    /** Runs one command line; returns false for an unknown command or a failed step. */
    bool execute(const QString& line);
    int failures() const { return m_failures; }
    bool quitRequested() const { return m_quit; }
    static QString help();
    /** The command line as it may be shown: typed passwords replaced by stars. */
    QString displayed(const QString& line) const;

    bool load(const QString& path);
    bool showManifest();
    bool obtainEngine();
    bool obtainAnotherEngine();
    bool listen(int port);
    bool announce(int port);
    bool apply();
    bool changeActiveSetting(const QString& name);
    void releaseEngine();
    bool unload();
    /** Measuring commands (host_session_bench.cpp). */
    bool bench(const QStringList& words);

private:
    bool fail(const QString& message);
    bool expect(const QStringList& words);
    bool setValue(const QString& name, const QString& value);
    void showPage();
    void showMessage(const QString& message);
    void takeSettingsResponse(const hostsdk::ISettingsResponse* response);
    hostsdk::IStringMap* valuesMap() const;
    void processDeferredDeletions();
    bool benchPress(const QString& name, int n);
    bool benchGet(const QString& url, int n);
    bool benchObtain(int n);
    bool benchCycles(int n);

    Options m_options;
    QTextStream& m_out;
    PluginLibrary m_library;
    QString m_libraryPath; //< The last library loaded, for reloading cycles.
    hostsdk::IPlugin* m_plugin = nullptr;
    hostsdk::IEngine* m_engine = nullptr;
    std::vector<hostsdk::IEngine*> m_otherEngines; //< Held, and released with the first.
    std::unique_ptr<QTcpServer> m_listener; //< The port this media server serves on.
    UtilityProvider* m_utility = nullptr;
    SettingsPage m_page;
    QString m_lastMessage;
    QString m_lastError;
    QString m_lastResponse; //< What the last response held, e.g. "values=none model=set".
    QString m_lastModel; //< The last settings model text exactly as the plug-in sent it.
    int m_failures = 0;
    bool m_quit = false;
};

} // namespace host
