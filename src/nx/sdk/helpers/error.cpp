/*
 * Builds an Error that owns a new message String. The checks only print, so a noError code or an
 * empty message still yields an Error.
 */
#include "error.h"

#include <nx/kit/debug.h>

#include "string.h"

namespace nx::sdk {

Error error(ErrorCode errorCode, const std::string& errorMessage)
{
    static const std::string kPrefix = "nx::sdk::error(): ";
    NX_KIT_CHECK(kPrefix, errorCode != ErrorCode::noError,
        "Error code must differ from `ErrorCode::noError`");
    NX_KIT_CHECK(kPrefix, !errorMessage.empty(), "Error message must not be empty");
    return Error{errorCode, new String(errorMessage)};
}

} // namespace nx::sdk
