#pragma once

#include <QJsonValue>
#include <string>

namespace ostrel {

/**
 * Compact one-line JSON: object members in key order, ", " between members and elements, ": "
 * after keys; the form in which rewritten settings models are handed to the host.
 */
std::string toCompactJson(const QJsonValue& value);

} // namespace ostrel
