/*
 * Prints each byte as two uppercase hex digits. For example, bytes 0x00 through 0x0F give
 * "{00010203-0405-0607-0809-0A0B0C0D0E0F}".
 */
#include "uuid.h"

#include <cstdio>

namespace nx::sdk {

std::string Uuid::toString() const
{
    std::string result = "{";
    for (int i = 0; i < 16; ++i)
    {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", bytes[i]);
        result += hex;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            result += '-';
    }
    return result + "}";
}

} // namespace nx::sdk
