// The one error type that may reach a local client: a message and the HTTP status to report it with.
#pragma once

#include "support/status_error.hpp"

#include <string>

namespace zelvo {

class BridgeError : public StatusError {
public:
    explicit BridgeError(const std::string& message, int status_code = 400) : StatusError(message, status_code) {}
};

// A mesh exceeds Roblox's per-mesh triangle limit; the DCC pipeline picks its own activity text for it.
class MeshLimitError : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// A call to the Roblox Open Cloud Assets API failed.
class RobloxApiError : public BridgeError {
public:
    using BridgeError::BridgeError;
};

}  // namespace zelvo
