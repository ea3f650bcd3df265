/*
 * Serializes a QJsonValue tree by hand into one line of JSON text. toCompactJson starts an empty
 * string and hands it to write, which recurses through arrays and objects and calls writeString
 * for every string and key, all appending to the same output. Keys come out in QJsonObject's
 * iteration order, with ", " and ": " as separators, and numbers are written at full double
 * precision.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

#include <QJsonArray>
#include <QJsonObject>

namespace ostrel {

namespace {

// Escapes a UTF-8 byte string into a quoted JSON string literal; bytes of 0x80 and above pass
// through unchanged, except for the two separator sequences handled below.
void writeString(const std::string& text, std::string* out)
{
    *out += '"';
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Read as unsigned so that bytes of 0x80 and above compare as values up to 255, not as
        // negative chars, in the tests that follow.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
            case '\\': *out += "\\\\"; break;
            case '"': *out += "\\\""; break;
            case '\b': *out += "\\b"; break;
            case '\f': *out += "\\f"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    *out += escaped;
                }
                else if (c == 0xE2 && i + 2 < text.size()
                    && static_cast<unsigned char>(text[i + 1]) == 0x80
                    && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                        || static_cast<unsigned char>(text[i + 2]) == 0xA9))
                {
                    // Line and paragraph separators break JavaScript parsers of the page.
                    *out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                }
                else
                {
                    *out += static_cast<char>(c);
                }
        }
    }
    *out += '"';
}

void write(const QJsonValue& value, std::string* out)
{
    switch (value.type())
    {
        case QJsonValue::Bool: *out += value.toBool() ? "true" : "false"; break;
        case QJsonValue::Double:
        {
            // %.17g keeps enough digits for the text to read back as the same double, e.g. 0.1
            // prints as 0.10000000000000001 and 3 as 3; infinities and NaN, which JSON cannot
            // hold, become null.
            const double number = value.toDouble();
            char buffer[32];
            if (std::isfinite(number))
                std::snprintf(buffer, sizeof(buffer), "%.17g", number);
            else
                std::snprintf(buffer, sizeof(buffer), "null");
            *out += buffer;
            break;
        }
        case QJsonValue::String: writeString(value.toString().toStdString(), out); break;
        case QJsonValue::Array:
        {
            *out += '[';
            // The separator goes before every element except the first, so an empty array gives []
            // and a single element has no comma.
            bool first = true;
            for (const QJsonValue& element: value.toArray())
            {
                *out += first ? "" : ", ";
                first = false;
                write(element, out);
            }
            *out += ']';
            break;
        }
        case QJsonValue::Object:
        {
            *out += '{';
            const QJsonObject object = value.toObject();
            bool first = true;
            // QJsonObject iterates its keys in sorted order.
            for (auto it = object.begin(); it != object.end(); ++it)
            {
                *out += first ? "" : ", ";
                first = false;
                writeString(it.key().toStdString(), out);
                *out += ": ";
                write(it.value(), out);
            }
            *out += '}';
            break;
        }
        // Null and undefined values both print as null.
        default: *out += "null";
    }
}

} // namespace

std::string toCompactJson(const QJsonValue& value)
{
    std::string out;
    write(value, &out);
    return out;
}

} // namespace ostrel
