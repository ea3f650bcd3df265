// Stand-in media server: loads a plug-in library by path and drives it through its exports and
// interface slots, as the real host would, from a script, a prompt or the command line.

#include <cstdio>
#include <iostream>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "abi_check.h"
#include "host_session.h"

namespace {

// Reads commands until end of input or a quit command. Interactive mode prompts and carries on
// after a failed command. A script echoes each non-blank, non-comment line, with passwords
// starred, and stops at its first failure.
int runScript(host::HostSession& session, QTextStream& in, bool interactive, QTextStream& out)
{
    while (!session.quitRequested())
    {
        if (interactive)
            out << "host> " << Qt::flush;
        const QString line = in.readLine();
        if (line.isNull())
            break;
        if (!interactive && !line.trimmed().isEmpty() && !line.trimmed().startsWith('#'))
            out << "> " << session.displayed(line) << Qt::endl;
        const bool ok = session.execute(line);
        if (!ok && !interactive)
            break;
    }
    // The exit code follows the session's failure count, so a failure recorded anywhere makes it 1
    // even when the loop ran to the end.
    return session.failures() == 0 ? 0 : 1;
}

int run(QCoreApplication& app, QTextStream& out)
{

    QCommandLineParser parser;
    parser.setApplicationDescription("Stand-in media server that loads and drives a plug-in.\n\n"
        + host::HostSession::help());
    parser.addHelpOption();
    parser.addPositionalArgument("library", "Path of the plug-in library to load.");
    const QCommandLineOption abiOption("abi-check",
        "Drive every export and interface slot, check the answers and report leaks.");
    const QCommandLineOption manifestOption("manifest", "Print the plug-in manifest and exit.");
    const QCommandLineOption scriptOption("script",
        "Run the commands of FILE ('-' for standard input without a prompt).", "FILE");
    const QCommandLineOption homeOption("home",
        "Plug-in home directory the host reports (default: empty).", "DIR");
    const QCommandLineOption deviceOption("device-id", "Device id the host reports.", "ID");
    const QCommandLineOption nameOption("name", "Name given to the library context.", "NAME");
    const QCommandLineOption caOption("ca-file",
        "Also trust the CA certificates in FILE for HTTPS (a test download server).", "FILE");
    parser.addOptions({abiOption, manifestOption, scriptOption, homeOption, deviceOption,
        nameOption, caOption});
    parser.process(app);

    // This runs before anything is loaded, so the extra CAs are already in the default
    // configuration the plug-in will see. A file with no certificate stops the run with code 2.
    if (parser.isSet(caOption))
    {
        // The plug-in shares the process's network stack, so it trusts what the host trusts.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        const auto certificates = QSslCertificate::fromPath(parser.value(caOption));
        if (certificates.isEmpty())
        {
            std::cerr << "ostrel-host: no certificate in " << parser.value(caOption).toStdString()
                      << "\n";
            return 2;
        }
        ssl.setCaCertificates(ssl.caCertificates() + certificates);
        QSslConfiguration::setDefaultConfiguration(ssl);
    }

    // Exit code 2 marks a setup problem (arguments, library, script file) and 1 a failed check, so
    // callers can tell them apart.
    if (parser.positionalArguments().size() != 1)
    {
        std::cerr << "ostrel-host: give exactly one plug-in library (see --help)\n";
        return 2;
    }
    const QString library = parser.positionalArguments().first();

    // The ABI check loads the library on its own and never creates a session; only the home
    // directory option reaches it.
    if (parser.isSet(abiOption))
    {
        host::PluginLibrary plugin;
        QString error;
        if (!plugin.load(library, &error))
        {
            std::cerr << "ostrel-host: " << error.toStdString() << "\n";
            return 2;
        }
        const int failures = host::AbiCheck(plugin, parser.value(homeOption)).run();
        out << (failures == 0 ? "ABI check passed" : "ABI check FAILED") << Qt::endl;
        return failures == 0 ? 0 : 1;
    }

    host::HostSession::Options options;
    options.homeDir = parser.value(homeOption);
    if (parser.isSet(deviceOption))
        options.deviceId = parser.value(deviceOption);
    if (parser.isSet(nameOption))
        options.libName = parser.value(nameOption);
    host::HostSession session(options, out);
    // A library that fails to load ends the run before any command is read.
    if (!session.load(library))
        return 2;
    if (parser.isSet(manifestOption))
        return session.showManifest() && session.unload() ? 0 : 1;

    int result = 0;
    // Script '-' reads standard input like a file: there is no prompt, and the first failure stops
    // it. Without --script the same input is read interactively.
    if (parser.isSet(scriptOption) && parser.value(scriptOption) != "-")
    {
        QFile file(parser.value(scriptOption));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        {
            std::cerr << "ostrel-host: cannot read script " << file.fileName().toStdString()
                      << "\n";
            return 2;
        }
        QTextStream in(&file);
        result = runScript(session, in, false, out);
    }
    else
    {
        QTextStream in(stdin);
        result = runScript(session, in, !parser.isSet(scriptOption), out);
    }
    // The library is unloaded after every script run, and a failed unload fails the run even if
    // all commands passed.
    if (!session.unload())
        result = 1;
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("ostrel-host");
    QTextStream out(stdout);
    const int code = run(app, out);
#if defined(_WIN32)
    // By now the plug-in is unloaded and everything reported. Qt's own thread pools (the name
    // lookups' among them) can deadlock in their teardown once ExitProcess has ended their
    // threads, as seen under Wine; end without that teardown.
    out.flush();
    // Flushing first matters because TerminateProcess skips the runtime's own flushing of buffered
    // output at exit.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    return code;
}
