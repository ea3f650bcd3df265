// Stand-in agent: serves the agent's local REST API on the port given as its only argument.
// Beside its executable it keeps its registration state (agent-state.json), appends every
// request it receives to agent-requests.log (one JSON object a line) and every start to
// agent-starts.log, and reads its behaviour from agent-behaviour.json on every request:
//   {"version": "2.1", "allowDereg": true, "registered": null,
//    "status": {"code": 500, "body": "..."}, "register": {...}, "remove": {...},
//    "ping": 204, "hang": false, "exitOnStart": 3}
// POST /control/exit?code=N ends it with exit code N; POST /control/crash aborts it;
// POST /control/deaf closes its listening socket but keeps the process alive.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

std::mutex fileMutex;
QString dir;

QJsonObject readJson(const QString& name)
{
    QFile file(dir + "/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeJson(const QString& name, const QJsonObject& object)
{
    QFile file(dir + "/" + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void appendLine(const QString& name, const QByteArray& line)
{
    QFile file(dir + "/" + name);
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

/** Applies a configured {"code", "body"} override; returns true when one was configured. */
bool override(const QJsonObject& behaviour, const char* key, httplib::Response& response)
{
    const QJsonValue value = behaviour.value(key);
    if (!value.isObject())
        return false;
    response.status = value.toObject().value("code").toInt(200);
    response.set_content(value.toObject().value("body").toString().toStdString(),
        "application/json");
    return true;
}

QJsonObject behaviourFor(const httplib::Request& request)
{
    record(request);
    const QJsonObject behaviour = readJson("agent-behaviour.json");
    if (behaviour.value("hang").toBool())
        std::this_thread::sleep_for(std::chrono::hours(1));
    return behaviour;
}

void setRegistered(bool registered)
{
    std::lock_guard<std::mutex> lock(fileMutex);
    writeJson("agent-state.json", QJsonObject{{"registered", registered}});
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
    {
        std::cerr << "usage: ostrel-agent PORT\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    dir = QCoreApplication::applicationDirPath();
    appendLine("agent-starts.log", QByteArray::number(port));
    const QJsonObject startBehaviour = readJson("agent-behaviour.json");
    if (startBehaviour.contains("exitOnStart"))
        return startBehaviour.value("exitOnStart").toInt();

    httplib::Server server;
    // Headers and body go out in separate writes; without this the second waits for a delayed
    // acknowledgement (40 ms on Linux), which would swamp every round-trip measurement.
    server.set_tcp_nodelay(true);
    server.Get("/agent/status", [](const httplib::Request& request, httplib::Response& response) {
        const QJsonObject behaviour = behaviourFor(request);
        if (override(behaviour, "status", response))
            return;
        QJsonObject status{{"version", behaviour.value("version").toString("2.1")},
            {"registered", readJson("agent-state.json").value("registered").toBool(false)},
            {"allowDereg", behaviour.value("allowDereg").toBool(true)}};
        response.set_content(QJsonDocument(status).toJson().toStdString(), "application/json");
    });
    const auto registration = [](bool doRegister) {
        return [doRegister](const httplib::Request& request, httplib::Response& response) {
            const QJsonObject behaviour = behaviourFor(request);
            if (override(behaviour, doRegister ? "register" : "remove", response))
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
    server.Post("/control/exit", [&server](const httplib::Request& request,
        httplib::Response&) {
        const int code = std::atoi(request.get_param_value("code").c_str());
        std::thread([code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::_Exit(code);
        }).detach();
    });
    server.Post("/control/crash", [](const httplib::Request&, httplib::Response&) {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::abort();
        }).detach();
    });
    std::atomic<bool> deaf{false};
    server.Post("/control/deaf", [&server, &deaf](const httplib::Request&, httplib::Response&) {
        deaf = true;
        std::thread([&server] { server.stop(); }).detach();
    });
    if (!server.listen("127.0.0.1", port))
    {
        std::cerr << "ostrel-agent: cannot listen on port " << port << "\n";
        return 3;
    }
    while (deaf)
        std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
