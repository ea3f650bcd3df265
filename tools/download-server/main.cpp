// Stand-in download server (HTTPS on loopback): login, signed URL and package, with faults that
// a test switches per run (--fault) or at run time (POST /control/fault?name=...).
// Faults: none, login-401, login-huge (a 400 MiB answer that does not announce its length),
// login-redirect-foreign (307 to another origin: https://127.0.0.1 instead of localhost, whose
// /foreign/login reports any body it gets), url-500, url-empty, url-http, url-file (a signed URL
// of those schemes), package-404, package-stall, package-trickle, package-short,
// package-redirect-http and package-redirect-https (302 to the package over http, or over https
// at the other origin). Prints "listening on PORT" once it accepts connections and
// "request METHOD PATH" for every request.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

// The login body must contain these exactly as JSON text, with one space after each colon.
// bodyHasCredentials searches for substrings, so a body with other spacing or escaping gets a 401
// even if it holds the same values.
constexpr const char* kUser = "developer";
constexpr const char* kPassword = "KTMarigold5731!";
// Login hands out this token, and downloadUrl then requires it as "Bearer " plus the token in
// Authorization.
constexpr const char* kToken = "stand-in-token";
// 400 MiB is 419,430,400 bytes. serveHugeLogin stops once its running total reaches this.
constexpr size_t kHugeAnswerBytes = 400u * 1024 * 1024;

// /control/fault writes fault on one server thread while handlers read it on others. currentFault
// returns a copy, so each handler acts on one mode for its whole request even if the fault changes
// meanwhile.
std::mutex faultMutex;
std::string fault = "none";
// The pre-routing handler bumps this for every request, including ones that match no route.
// /control/requests reports it.
std::atomic<int> requestCount{0};

std::string currentFault()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return fault;
}

// Returns the word after the first occurrence of name. The loop stops before the last argument, so
// a flag given last has no value and yields fallback: "--port 8443" gives "8443", but a trailing
// "--port" gives the fallback.
std::string argument(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (argv[i] == name)
            return argv[i + 1];
    }
    return fallback;
}

bool bodyHasCredentials(const std::string& body)
{
    return body.find(std::string("\"username\": \"") + kUser + "\"") != std::string::npos
        && body.find(std::string("\"password\": \"") + kPassword + "\"") != std::string::npos;
}

// The announced length is always the whole file. package-short and package-stall then deliver only
// the first half before cutting the connection, so the client sees a truncated body rather than a
// smaller one.
void servePackage(const std::string& path, const httplib::Request&, httplib::Response& response)
{
    const std::string mode = currentFault();
    if (mode == "package-404")
    {
        response.status = 404;
        return;
    }
    // The file is opened at its end so tellg gives its size. A missing package file announces 0
    // bytes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const size_t size = in ? static_cast<size_t>(in.tellg()) : 0;
    const size_t announced = size;
    // Integer division: a 1,000,001-byte file announces 1,000,001 bytes but sends only 500,000.
    const size_t sent = mode == "package-short" || mode == "package-stall" ? size / 2 : size;
    response.set_content_provider(announced, "application/zip",
        [path, sent, mode](size_t offset, size_t length, httplib::DataSink& sink) {
            // Returning false once the cut point is reached makes the server drop the connection.
            // Under package-stall it first waits 60 s, so the client sees a hang before the close.
            if (offset >= sent)
            {
                if (mode == "package-stall")
                    std::this_thread::sleep_for(std::chrono::seconds(60));
                return false; //< Cuts the connection short of the announced length.
            }
            // The file is reopened on every call and positioned at the offset asked for, so the
            // lambda keeps no stream state between calls.
            std::ifstream file(path, std::ios::binary);
            file.seekg(static_cast<std::streamoff>(offset));
            // package-trickle sends 512 bytes, then waits 20 ms before writing them, which gives
            // roughly 25 KiB/s. Other modes send up to 1 MiB per call.
            const size_t chunk = mode == "package-trickle" ? 512 : 1 << 20;
            // Taking the smallest of what was asked, the chunk and what remains before the cut
            // means a read never crosses the cut point.
            std::vector<char> buffer(std::min({length, chunk, sent - offset}));
            file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (mode == "package-trickle")
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Under package-stall the first piece, at offset 0, goes out at once, and each later
            // piece waits 60 s. The client therefore gets some data and then stalls.
            if (mode == "package-stall" && offset > 0)
                std::this_thread::sleep_for(std::chrono::seconds(60));
            return sink.write(buffer.data(), buffer.size());
        });
}

/** The other origin of this same server: the host's address instead of its name. */
std::string otherOrigin(const httplib::Request& request, const std::string& scheme)
{
    std::string host = request.get_header_value("Host");
    const size_t colon = host.rfind(':');
    return scheme + "://127.0.0.1" + (colon == std::string::npos ? "" : host.substr(colon));
}

// The answer is chunked, so it never announces a length. It starts a JSON object and never closes
// it. sent lives in a shared_ptr so the running total survives across calls to the provider.
void serveHugeLogin(httplib::Response& response)
{
    auto sent = std::make_shared<size_t>(0);
    response.set_chunked_content_provider("application/json",
        [sent](size_t, httplib::DataSink& sink) {
            static const std::string head = "{\"accessToken\": \"";
            static const std::string filler(64 * 1024, 'x');
            const std::string& piece = *sent == 0 ? head : filler;
            // The total is checked before each write. The 17-byte head plus 6400 pieces of 64 KiB
            // gives 419,430,417 bytes, the first total at or above the limit, and the next call
            // ends the body.
            if (*sent >= kHugeAnswerBytes)
            {
                sink.done();
                return true;
            }
            *sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
}

} // namespace

int main(int argc, char** argv)
{
    // --help prints the usage and exits 0. No arguments at all prints it and exits 2.
    if (argc < 2 || std::string(argv[1]) == "--help")
    {
        std::cout << "usage: ostrel-download-server --cert FILE --key FILE --package FILE "
                     "[--port N] [--fault NAME]\n";
        return argc < 2 ? 2 : 0;
    }
    const std::string cert = argument(argc, argv, "--cert", "");
    const std::string key = argument(argc, argv, "--key", "");
    const std::string package = argument(argc, argv, "--package", "");
    // A port of 0, the default, lets bind_to_any_port choose the port below. A non-numeric value
    // makes std::stoi throw.
    const int port = std::stoi(argument(argc, argv, "--port", "0"));
    fault = argument(argc, argv, "--fault", "none");

    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid())
    {
        std::cerr << "ostrel-download-server: cannot use certificate " << cert << "\n";
        return 2;
    }
    // Returning Unhandled lets normal routing go on, so this handler only counts and logs.
    // std::endl flushes each line, so a test reading standard output sees it at once.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        ++requestCount;
        std::cout << "request " << request.method << " " << request.path << std::endl;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/api/v2/auth/login", [](const httplib::Request& request,
        httplib::Response& response) {
        const std::string mode = currentFault();
        // The redirect comes before the credential check, so it happens whatever the body holds. A
        // 307 asks the client to repeat the POST with its body at the other origin.
        if (mode == "login-redirect-foreign")
        {
            response.set_redirect(otherOrigin(request, "https") + "/foreign/login", 307);
            return;
        }
        if (mode == "login-huge")
            return serveHugeLogin(response);
        // A content-type with anything beyond exactly "application/json", such as a charset
        // suffix, is refused like wrong credentials.
        if (mode == "login-401" || !bodyHasCredentials(request.body)
            || request.get_header_value("content-type") != "application/json")
        {
            response.status = 401;
            return;
        }
        response.set_content(std::string("{\"accessToken\": \"") + kToken + "\"}",
            "application/json");
    });
    server.Get("/api/v2/agent/downloadUrl", [package](const httplib::Request& request,
        httplib::Response& response) {
        const std::string mode = currentFault();
        // find(...) != 0 refuses any model that does not begin with the prefix. Only url-500 gives
        // a body; the other refusals are bare 403s.
        if (mode == "url-500"
            || request.get_header_value("Authorization") != std::string("Bearer ") + kToken
            || request.get_param_value("model").find("lumaris-plugin-") != 0
            || !request.has_param("deviceId"))
        {
            response.status = mode == "url-500" ? 500 : 403;
            if (mode == "url-500")
                response.set_content("{\"message\": \"internal error\"}", "application/json");
            return;
        }
        // The URL is built from the request's own Host, so it points back at whichever origin the
        // client used.
        const std::string host = request.get_header_value("Host");
        std::string url = "https://" + host + "/package/agent.zip";
        if (mode == "url-empty")
            url.clear();
        else if (mode == "url-http")
            url = "http://" + host + "/package/agent.zip";
        else if (mode == "url-file")
            url = "file://" + package;
        // url-empty answers with an empty results array rather than an entry whose url is empty.
        response.set_content(mode == "url-empty" ? "{\"results\": []}"
            : "{\"results\": [{\"url\": \"" + url + "\"}]}", "application/json");
    });
    server.Get("/package/agent.zip", [package](const httplib::Request& request,
        httplib::Response& response) {
        const std::string mode = currentFault();
        // The target is plain http on the same host and port, which this TLS-only server does not
        // serve.
        if (mode == "package-redirect-http")
            return response.set_redirect("http://" + request.get_header_value("Host")
                + "/package/agent.zip", 302);
        if (mode == "package-redirect-https")
            return response.set_redirect(otherOrigin(request, "https") + "/redirected/agent.zip",
                302);
        servePackage(package, request, response);
    });
    // This path honours the package faults but not the redirect ones, so package-redirect-https
    // ends in an ordinary download.
    server.Get("/redirected/agent.zip", [package](const httplib::Request& request,
        httplib::Response& response) { servePackage(package, request, response); });
    // The printed size lets a test tell whether the client forwarded its login body across
    // origins.
    server.Post("/foreign/login", [](const httplib::Request& request, httplib::Response& response) {
        std::cout << "foreign origin got a body of " << request.body.size() << " bytes" << std::endl;
        response.set_content(std::string("{\"accessToken\": \"") + kToken + "\"}",
            "application/json");
    });
    // The name is not validated. A missing or unknown name matches no branch and so behaves like
    // "none".
    server.Post("/control/fault", [](const httplib::Request& request, httplib::Response&) {
        std::lock_guard<std::mutex> lock(faultMutex);
        fault = request.get_param_value("name");
    });
    server.Get("/control/requests", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::to_string(requestCount.load()), "text/plain");
    });

    // With a fixed port, a failed bind becomes -1. bind_to_any_port also returns a value below 1
    // on failure, so one check covers both.
    const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                               : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0)
    {
        std::cerr << "ostrel-download-server: cannot listen on port " << port << "\n";
        return 3;
    }
    // The line is printed after the bind, so it shows the real port even when --port was 0.
    std::cout << "listening on " << bound << std::endl;
    server.listen_after_bind();
    return 0;
}
