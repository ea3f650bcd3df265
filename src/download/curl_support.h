#pragma once

#include <memory>

#include <curl/curl.h>

#include <QString>

class QUrl;

namespace ostrel::curl {

/** The libcurl release whose options the plug-in relies on (CURLOPT_PROTOCOLS_STR). */
constexpr unsigned kLeastVersion = 0x075500;
constexpr const char* kLeastVersionText = "7.85.0";

/**
 * Holds libcurl's global state for as long as it lives: the first holder initialises it, the
 * last one releases it. The plug-in object and each agent handler hold one, so that it is
 * released on the host's thread at the plug-in's last release, never from a static destructor,
 * which on Windows would run under the loader lock. Any thread.
 */
class GlobalUse
{
public:
    GlobalUse();
    ~GlobalUse();
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;
};

/** An easy handle, cleaned up with the pointer. */
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

/**
 * A new easy handle; null when libcurl is older than kLeastVersion (said once in the log; its
 * checks would not run) or has no handle to give. Signals are never used: the handle may run
 * on any of the host's threads. Where nobody holds the global state (a test), the first handle
 * takes it for the rest of the process.
 */
Easy newEasy();

/** Why newEasy() gave no handle, for the log and the user. */
QString unusableReason();

/**
 * Sets the options of a transfer and remembers the first that libcurl refused, so that a
 * transfer whose safety depends on them is never made without them.
 */
class Options
{
public:
    explicit Options(CURL* easy): m_easy(easy) {}

    template<typename Value>
    Options& set(CURLoption option, Value value, const char* name)
    {
        if (m_refused.isEmpty() && curl_easy_setopt(m_easy, option, value) != CURLE_OK)
            m_refused = QString::fromLatin1(name);
        return *this;
    }

    bool allSet() const { return m_refused.isEmpty(); }
    /** "libcurl refused CURLOPT_X" for the log; empty when every option was taken. */
    QString refusal() const;

private:
    CURL* const m_easy;
    QString m_refused;
};

/**
 * Makes an https transfer trust exactly what Qt trusts in this process: the CA certificates of
 * Qt's default TLS configuration where the host (or a test) has set them, and then nothing of
 * libcurl's own CA file or folder; else the system's set, as Qt would load it. Revocation is
 * checked where the system can tell (Schannel), as Qt does there.
 */
void trustAsQt(Options& options);

/**
 * The proxy that Qt's requests to url take: the host's application proxy factory, else its
 * application proxy; "" for none (libcurl then takes none from the environment either).
 */
QByteArray proxyAsQt(const QUrl& url);

/**
 * The QNetworkReply::NetworkError that Qt reports for a transfer that ended with code and, for
 * a complete answer, httpStatus; so that texts built from the code read as they did.
 */
int networkErrorOf(CURLcode code, long httpStatus);

/** A short English text for the error of networkErrorOf(), as logs show it. */
QString errorText(CURLcode code, long httpStatus, const char* curlDetail);

} // namespace ostrel::curl
