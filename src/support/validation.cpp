/*
 * Serializes validation failures to JSON: each ValidationIssue becomes one object, and body
 * gathers them, in order, under "detail".
 */
#include "support/validation.hpp"

namespace zelvo {

Json ValidationIssue::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["loc"] = loc;
    out["msg"] = msg;
    out["input"] = input;
    if (!ctx.is_null()) out["ctx"] = ctx;
    return out;
}

Json RequestValidationError::body() const {
    Json detail = Json::array();
    for (const auto& issue : issues_) detail.push_back(issue.to_json());
    return Json{{"detail", std::move(detail)}};
}

}  // namespace zelvo
