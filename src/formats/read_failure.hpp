// How a model reader gives up: a BridgeError (status 400) carrying the reader's message.
#pragma once

#include "core/errors.hpp"

#include <string>

namespace zelvo::formats {

[[noreturn]] inline void fail(const std::string& message) { throw BridgeError(message); }

}  // namespace zelvo::formats
