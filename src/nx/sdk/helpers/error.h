#pragma once

#include <string>

#include "../result.h"

namespace nx::sdk {

/** An error value owning a new message object; a success code or empty message is reported. */
Error error(ErrorCode errorCode, const std::string& errorMessage);

} // namespace nx::sdk
