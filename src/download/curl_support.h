#pragma once

#include <memory>

#include <curl/curl.h>

#include <QString>

namespace ostrel::curl {

/** An easy handle, cleaned up with the pointer. */
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

/**
 * A new easy handle, with libcurl initialised once for the process first (any thread). Signals
 * are never used: the handle may run on any of the host's threads.
 */
Easy newEasy();

/**
 * Makes an https transfer trust what Qt trusts in this process: the CA certificates of Qt's
 * default TLS configuration where the host (or a test) has set them, else the system's set.
 * Revocation is checked where the system can tell (Schannel), as Qt does there.
 */
void trustAsQt(CURL* easy);

/**
 * The QNetworkReply::NetworkError that Qt reports for a transfer that ended with code and, for
 * a complete answer, httpStatus; so that texts built from the code read as they did.
 */
int networkErrorOf(CURLcode code, long httpStatus);

/** A short English text for the error of networkErrorOf(), as logs show it. */
QString errorText(CURLcode code, long httpStatus, const char* curlDetail);

} // namespace ostrel::curl
