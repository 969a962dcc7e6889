// Request validation failures answered with 422 in the shape web clients expect:
// {"detail": [{"type", "loc", "msg", "input"[, "ctx"]}, ...]}.
#pragma once

#include "support/json_text.hpp"

#include <exception>
#include <string>
#include <vector>

namespace zelvo {

struct ValidationIssue {
    std::string type;   // "missing", "string_too_long", ...
    Json loc;           // e.g. ["body", "displayName"] or ["query", "protocol"]
    std::string msg;
    Json input;         // the offending value (the enclosing object for a missing member)
    Json ctx = nullptr; // omitted when null

    Json to_json() const;
};

class RequestValidationError : public std::exception {
public:
    explicit RequestValidationError(std::vector<ValidationIssue> issues) : issues_(std::move(issues)) {}
    const char* what() const noexcept override { return "request validation failed"; }
    const std::vector<ValidationIssue>& issues() const { return issues_; }
    // The whole 422 answer body.
    Json body() const;

private:
    std::vector<ValidationIssue> issues_;
};

}  // namespace zelvo
