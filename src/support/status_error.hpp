// An error whose message may reach a local client, with the HTTP status to answer it with.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvo {

class StatusError : public std::runtime_error {
public:
    StatusError(const std::string& message, int status_code)
        : std::runtime_error(message), status_code_(status_code) {}

    const char* message() const noexcept { return what(); }
    int status_code() const noexcept { return status_code_; }

private:
    int status_code_;
};

}  // namespace zelvo
