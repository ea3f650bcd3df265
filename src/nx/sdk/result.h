#pragma once

#include <cstdint>

#include "i_string.h"

namespace nx::sdk {

enum class ErrorCode: int32_t
{
    noError = 0, //< Every success.
    otherError = -100, //< Engine creation that yields no engine.
    internalError = -1000, //< A plugin hook that is not provided.
    invalidParams = -1001, //< A settings or parameter map that cannot be read.
};

/** An error code and a message object; the message reference passes with the value. */
struct Error
{
    ErrorCode errorCode = ErrorCode::noError;
    const IString* errorMessage = nullptr;

    bool isOk() const { return errorCode == ErrorCode::noError && !errorMessage; }
};

/**
 * An error followed by a value. Plain data that crosses the host boundary: references in it pass
 * to whoever receives the record.
 */
template<typename T>
struct Result
{
    Error error;
    T value{};

    Result() = default;
    Result(T v): value(std::move(v)) {}
    Result(Error e): error(e) {}
    bool isOk() const { return error.isOk(); }
};

template<>
struct Result<void>
{
    Error error;
};

} // namespace nx::sdk
