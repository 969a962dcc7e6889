// The message of the BridgeError a call throws, for tables of failure cases.
#pragma once

#include "core/errors.hpp"

#include <string>

namespace zelvo::testing {

inline constexpr const char* NO_ERROR = "<no error>";

template <typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const BridgeError& error) {
        return error.message();
    }
    return NO_ERROR;
}

}  // namespace zelvo::testing
