// The one error type that may reach a local client: a message and the HTTP status to report it with.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvo {

class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string& message, int status_code = 400)
        : std::runtime_error(message), status_code_(status_code) {}

    const char* message() const noexcept { return what(); }
    int status_code() const noexcept { return status_code_; }

private:
    int status_code_;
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
