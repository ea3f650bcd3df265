// Stand-in agent: serves the agent's local REST API on 127.0.0.1 and the port given as its only
// argument. Beside its own folder, in "ostrel-agent-records" (so that an update of the folder
// keeps them), it keeps its registration state (agent-state.json), appends every request it
// receives to agent-requests.log (one JSON object a line) and every start to agent-starts.log,
// and reads its behaviour from agent-behaviour.json on every request:
//   {"version": "2.1", "allowDereg": true, "registered": null,
//    "status": {"code": 500, "body": "..."}, "register": {...}, "remove": {...},
//    "ping": 204, "hang": false, "exitOnStart": 3, "print": 1000000, "forkOnStart": true,
//    "neverListen": true, "spawnOnStart": true, "deafAfterMs": 300, "printInBackground": true,
//    "printPaceMs": 10}
// An answer override may instead give "size": N (a status body of N bytes whose "version" fills
// it, or an "errorString" for register and remove) or "endless": true (a body that never ends).
// "print" writes that many bytes to standard output at the start (with "printInBackground"
// while it serves, noting "printed N" in agent-events.log at the end; with "printPaceMs" pausing
// that long after each MiB); "forkOnStart" leaves a child
// that serves the port while the started process exits at once; "neverListen" keeps it running
// without ever binding its port; "spawnOnStart" starts a child of its own at once (a copy of
// itself that only lingers), before anything else; "deafAfterMs" closes its port that long after
// the start, as /control/deaf does. "probeHandles": [N, ...] notes in agent-events.log what each
// handle (file descriptor) N is in the agent, before it opens anything of its own.
// "crashOnStart" ends it at once the way a faulty program ends (SIGSEGV, an access violation).
// "listenAfterMs" waits that long after the start before it binds its port (a slow start).
// A behaviour file in the agent's own folder (as a package brings it) takes precedence over the
// records' one; every start notes its version in agent-versions.log.
// "detachOnStart" leaves a sleep behind that has a session of its own and holds the agent's
// standard output (Linux), noted as "detached PID" in agent-events.log.
// POST /control/exit?code=N ends it with exit code N; POST /control/crash aborts it;
// POST /control/deaf closes its listening socket but keeps the process alive.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr size_t kStreamChunk = 64 * 1024;

std::mutex fileMutex;
QString recordsDir;

QJsonObject readJson(const QString& name)
{
    QFile file(recordsDir + "/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeJson(const QString& name, const QJsonObject& object)
{
    QFile file(recordsDir + "/" + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void appendLine(const QString& name, const QByteArray& line)
{
    QFile file(recordsDir + "/" + name);
    if (file.open(QIODevice::Append))
        file.write(line + "\n");
}

void record(const httplib::Request& request)
{
    QJsonObject headers;
    for (const auto& [key, value]: request.headers)
        headers.insert(QString::fromStdString(key).toLower(), QString::fromStdString(value));
    const QJsonObject entry{{"method", QString::fromStdString(request.method)},
        {"path", QString::fromStdString(request.path)}, {"headers", headers},
        {"body", QString::fromStdString(request.body)}};
    std::lock_guard<std::mutex> lock(fileMutex);
    appendLine("agent-requests.log", QJsonDocument(entry).toJson(QJsonDocument::Compact));
}

/** A JSON object {"<member>": "xxx..."} of exactly size bytes, streamed, or a body without end. */
void streamBody(httplib::Response& response, const std::string& member, size_t size, bool endless)
{
    const std::string head = "{\"" + member + "\": \"";
    const std::string tail = "\"}";
    if (endless)
    {
        response.set_chunked_content_provider("application/json",
            [](size_t, httplib::DataSink& sink) {
                static const std::string filler(kStreamChunk, ' ');
                return sink.write(filler.data(), filler.size());
            });
        return;
    }
    const size_t total = std::max(size, head.size() + tail.size());
    response.set_content_provider(total, "application/json",
        [head, tail, total](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece;
            for (size_t at = offset; at < offset + std::min(length, kStreamChunk); ++at)
            {
                if (at < head.size())
                    piece += head[at];
                else if (at >= total - tail.size())
                    piece += tail[at - (total - tail.size())];
                else
                    piece += 'x';
            }
            return sink.write(piece.data(), piece.size());
        });
}

/** Answers "ok", and once the answer is out, ends the process through end: the caller always
 * learns that its request was taken, however loaded the machine. */
void endAfterAnswer(httplib::Response& response, std::function<void()> end)
{
    response.set_content_provider(2, "text/plain",
        [](size_t, size_t, httplib::DataSink& sink) { return sink.write("ok", 2); },
        [end](bool) {
            std::thread([end] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                end();
            }).detach();
        });
}

/** Applies a configured answer override; returns true when one was configured. */
bool override(const QJsonObject& behaviour, const char* key, const std::string& member,
    httplib::Response& response)
{
    const QJsonValue value = behaviour.value(key);
    if (!value.isObject())
        return false;
    const QJsonObject answer = value.toObject();
    response.status = answer.value("code").toInt(200);
    if (answer.contains("size") || answer.value("endless").toBool())
    {
        streamBody(response, member, static_cast<size_t>(answer.value("size").toDouble()),
            answer.value("endless").toBool());
        return true;
    }
    response.set_content(answer.value("body").toString().toStdString(), "application/json");
    return true;
}

/** The behaviour this agent was packaged with (agent-behaviour.json in its own folder), else the
 * one the records name: so that an update may behave unlike the agent it replaces. */
QJsonObject currentBehaviour()
{
    QFile own(QCoreApplication::applicationDirPath() + "/agent-behaviour.json");
    if (own.open(QIODevice::ReadOnly))
        return QJsonDocument::fromJson(own.readAll()).object();
    return readJson("agent-behaviour.json");
}

QJsonObject behaviourFor(const httplib::Request& request)
{
    record(request);
    const QJsonObject behaviour = currentBehaviour();
    if (behaviour.value("hang").toBool())
        std::this_thread::sleep_for(std::chrono::hours(1));
    return behaviour;
}

void setRegistered(bool registered)
{
    std::lock_guard<std::mutex> lock(fileMutex);
    writeJson("agent-state.json", QJsonObject{{"registered", registered}});
}

/** Writes bytes of output in lines of 100; with a pace, pausing that long after each MiB. */
void print(qint64 bytes, int paceMs = 0)
{
    const std::string line = std::string(99, 'o') + "\n";
    for (qint64 written = 0; written < bytes; written += static_cast<qint64>(line.size()))
    {
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (paceMs > 0 && written % (1024 * 1024) < static_cast<qint64>(line.size()))
        {
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
        }
    }
    std::fflush(stdout);
}

/** Starts a copy of itself that only lingers, as an agent's helper would. */
void spawnChild()
{
#ifdef _WIN32
    std::wstring command = L"\"" + QCoreApplication::applicationFilePath().toStdWString()
        + L"\" --linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
            &startup, &child))
    {
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
#else
    if (::fork() == 0)
    {
        std::this_thread::sleep_for(std::chrono::hours(1));
        std::_Exit(0);
    }
#endif
}

/** Ends as a program that touches memory it has not got (SIGSEGV, or an access violation). */
[[noreturn]] void crash()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

/** Notes in agent-events.log what each handle (a file descriptor on Linux) named in
 * "probeHandles" is in this process: "handle N: PATH", or "handle N: closed". */
void probeHandles(const QJsonArray& handles)
{
    for (const QJsonValue& value: handles)
    {
        const qint64 handle = static_cast<qint64>(value.toDouble());
        QString what = "closed";
#ifdef _WIN32
        wchar_t path[MAX_PATH] = {};
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags))
        {
            const DWORD size = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle), path,
                MAX_PATH, 0);
            what = size > 0 && size < MAX_PATH ? QString::fromWCharArray(path, size) : "open";
        }
#else
        const QString target = QFile::symLinkTarget(QString("/proc/self/fd/%1").arg(handle));
        if (!target.isEmpty())
            what = target;
#endif
        std::lock_guard<std::mutex> lock(fileMutex);
        appendLine("agent-events.log", QString("handle %1: %2").arg(handle).arg(what).toUtf8());
    }
}

/** Leaves behind a program that has left the agent's process group (a session of its own) and
 * holds its standard output and error: a sleep, noted as "detached PID" in agent-events.log. */
void detachAChild()
{
#ifndef _WIN32
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    std::lock_guard<std::mutex> lock(fileMutex);
    appendLine("agent-events.log", "detached " + QByteArray::number(child));
#endif
}

/** The started process exits at once; a child of it goes on as the agent. */
void leaveAChildBehind()
{
#ifndef _WIN32
    if (::fork() != 0)
        std::_Exit(0);
#endif
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 2 && std::string(argv[1]) == "--linger")
    {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc != 2)
    {
        std::cerr << "usage: ostrel-agent PORT\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    recordsDir = QCoreApplication::applicationDirPath() + "/../ostrel-agent-records";
    QDir().mkpath(recordsDir);
    const QJsonObject startBehaviour = currentBehaviour();
    if (startBehaviour.value("spawnOnStart").toBool())
        spawnChild(); //< First: before the agent has been running for long.
    probeHandles(startBehaviour.value("probeHandles").toArray());
    if (startBehaviour.value("detachOnStart").toBool())
        detachAChild();
    appendLine("agent-starts.log", QByteArray::number(port));
    appendLine("agent-versions.log", startBehaviour.value("version").toString("2.1").toUtf8());
    if (startBehaviour.contains("exitOnStart"))
        return startBehaviour.value("exitOnStart").toInt();
    if (startBehaviour.value("crashOnStart").toBool())
        crash();
    const qint64 printed = static_cast<qint64>(startBehaviour.value("print").toDouble());
    if (startBehaviour.value("printInBackground").toBool())
    {
        const int paceMs = startBehaviour.value("printPaceMs").toInt();
        std::thread([printed, paceMs] {
            print(printed, paceMs);
            std::lock_guard<std::mutex> lock(fileMutex);
            appendLine("agent-events.log", "printed " + QByteArray::number(printed));
        }).detach();
    }
    else
    {
        print(printed);
    }
    while (startBehaviour.value("neverListen").toBool())
        std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(startBehaviour.value("listenAfterMs").toInt()));

    httplib::Server server;
#ifndef _WIN32
    // Like most servers: address reuse so that TIME_WAIT does not block a restart, but no port
    // sharing, so that nobody else can listen beside it.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
#endif
    // Headers and body go out in separate writes; without this the second waits for a delayed
    // acknowledgement (40 ms on Linux), which would swamp every round-trip measurement.
    server.set_tcp_nodelay(true);
    server.Get("/agent/status", [](const httplib::Request& request, httplib::Response& response) {
        const QJsonObject behaviour = behaviourFor(request);
        if (override(behaviour, "status", "version", response))
            return;
        QJsonObject status{{"version", behaviour.value("version").toString("2.1")},
            {"registered", readJson("agent-state.json").value("registered").toBool(false)},
            {"allowDereg", behaviour.value("allowDereg").toBool(true)}};
        response.set_content(QJsonDocument(status).toJson().toStdString(), "application/json");
    });
    const auto registration = [](bool doRegister) {
        return [doRegister](const httplib::Request& request, httplib::Response& response) {
            const QJsonObject behaviour = behaviourFor(request);
            if (override(behaviour, doRegister ? "register" : "remove", "errorString", response))
                return;
            setRegistered(doRegister);
            response.set_content("{}", "application/json");
        };
    };
    server.Post("/registration/register", registration(true));
    server.Post("/registration/remove", registration(false));
    server.Post("/agent/ping", [](const httplib::Request& request, httplib::Response& response) {
        response.status = behaviourFor(request).value("ping").toInt(200);
    });
    server.Post("/control/exit", [](const httplib::Request& request, httplib::Response& response) {
        const int code = std::atoi(request.get_param_value("code").c_str());
        endAfterAnswer(response, [code] { std::_Exit(code); });
    });
    server.Post("/control/crash", [](const httplib::Request&, httplib::Response& response) {
        endAfterAnswer(response, [] { std::abort(); });
    });
    std::atomic<bool> deaf{false};
    server.Post("/control/deaf", [&server, &deaf](const httplib::Request&, httplib::Response&) {
        deaf = true;
        std::thread([&server] { server.stop(); }).detach();
    });
    if (!server.bind_to_port("127.0.0.1", port))
    {
        std::cerr << "ostrel-agent: cannot listen on port " << port << "\n";
        return 3;
    }
    if (startBehaviour.value("forkOnStart").toBool())
        leaveAChildBehind();
    if (startBehaviour.contains("deafAfterMs"))
    {
        const int delayMs = startBehaviour.value("deafAfterMs").toInt();
        std::thread([&server, &deaf, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            deaf = true;
            server.stop();
        }).detach();
    }
    server.listen_after_bind();
    while (deaf)
        std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
