#pragma once

#include <string>

namespace ostrel {

/** Appended to the stored form of each protected setting; the same in both builds. */
constexpr const char* kServicePasswordMarker = "uOCjv1zDsw"; //< "Ostrel-password".
constexpr const char* kHostPasswordMarker = "xGe68chz3w"; //< "password".

/** Base64 of the AES-256-CBC/PKCS#7 encryption of plain; any thread. */
std::string encryptCredential(const std::string& plain);

/** The plain value of a base64 cipher text, or empty when it does not decrypt cleanly. */
std::string decryptCredential(const std::string& cipherText);

} // namespace ostrel
