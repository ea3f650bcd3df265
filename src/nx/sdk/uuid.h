#pragma once

#include <cstdint>
#include <string>

namespace nx::sdk {

/** 16 bytes, returned by value across the host boundary. */
struct Uuid
{
    uint8_t bytes[16] = {};

    /** "{" + hex pairs in storage order, hyphens after bytes 4, 6, 8 and 10 + "}". */
    std::string toString() const;
};

} // namespace nx::sdk
