/*
 * Turns JSON import bodies into ImportRequest and maps the model-format and job-state enums to and
 * from their wire names. from_json runs each known field through a BodyChecker, which records each
 * failure as a validation issue located at ["body", key], so one RequestValidationError lists
 * every bad field. Fields that are absent keep the struct's defaults. modelUrl is required and is
 * normalised with Boost.URL, and creatorType and creatorId treat null as absent. OperationStatus
 * is written back as JSON with null for absent values.
 */
#include "core/models.hpp"

#include "support/text.hpp"
#include "support/validation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zelvo {
namespace {

// One table serves both directions of the format mapping.
constexpr std::pair<ModelFormat, std::string_view> FORMAT_NAMES[] = {
    {ModelFormat::fbx, "fbx"}, {ModelFormat::glb, "glb"}, {ModelFormat::gltf, "gltf"}, {ModelFormat::obj, "obj"}};

// Collects the failures of one body so that every failed field is reported at once.
class BodyChecker {
public:
    explicit BodyChecker(const Json& body) : body_(body) {}

    // Returns a pointer into the body, or nullptr when the key is absent.
    const Json* member(std::string_view key) {
        const auto it = body_.find(std::string(key));
        return it == body_.end() ? nullptr : &*it;
    }

    // Records the issue with location ["body", key]; the context stays null unless the caller
    // gives one.
    void fail(std::string_view key, std::string type, std::string msg, Json input, Json ctx = nullptr) {
        issues_.push_back({std::move(type), Json::array({"body", key}), std::move(msg), std::move(input), std::move(ctx)});
    }

    // A text member with a length range in code points; nullopt after recording a failure.
    std::optional<std::string> text(std::string_view key, const Json& value, std::size_t min, std::size_t max) {
        if (!value.is_string()) {
            fail(key, "string_type", "Input should be a valid string", value);
            return std::nullopt;
        }
        const auto& s = value.get_ref<const std::string&>();
        // Length is counted in code points, not bytes: "é" counts as 1 though it takes 2 bytes in
        // UTF-8. Only the minimum message drops the plural, and only when min is 1.
        const std::size_t length = text::code_point_length(s);
        if (length < min) {
            fail(key, "string_too_short", "String should have at least " + std::to_string(min) + " character" +
                 (min == 1 ? "" : "s"), value, Json{{"min_length", min}});
            return std::nullopt;
        }
        if (length > max) {
            fail(key, "string_too_long", "String should have at most " + std::to_string(max) + " characters", value,
                 Json{{"max_length", max}});
            return std::nullopt;
        }
        return s;
    }

    std::vector<ValidationIssue>& issues() { return issues_; }

private:
    // Held by reference, so the checker must not outlive the body it was given.
    const Json& body_;
    std::vector<ValidationIssue> issues_;
};

// An absolute http(s) URL with a host, normalised: lower-case scheme and host, default port dropped,
// empty path "/". nullopt with the failure type and message otherwise.
std::optional<std::string> normalise_http_url(std::string_view text, std::string& type, std::string& msg) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        type = "url_parsing";
        msg = "Input should be a valid URL, relative URL without a base";
        return std::nullopt;
    }
    const boost::urls::url_view url = *parsed;
    const std::string scheme = text::ascii_lower(url.scheme());
    if (scheme != "http" && scheme != "https") {
        type = "url_scheme";
        msg = "URL scheme should be 'http' or 'https'";
        return std::nullopt;
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        type = "url_parsing";
        msg = "Input should be a valid URL, empty host";
        return std::nullopt;
    }
    std::string out = scheme + "://";
    // Userinfo, path, query and fragment are copied in their encoded form, unchanged.
    if (url.has_userinfo()) out += std::string(url.encoded_userinfo()) + "@";
    out += text::ascii_lower(url.encoded_host());
    const bool default_port = url.port().empty() || (scheme == "http" && url.port_number() == 80) ||
                              (scheme == "https" && url.port_number() == 443);
    if (url.has_port() && !default_port) out += ":" + std::string(url.port());
    out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) out += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
    return out;
}

}  // namespace

std::string_view to_string(ModelFormat format) {
    for (const auto& [f, name] : FORMAT_NAMES)
        if (f == format) return name;
    // Values outside the table map to "glb".
    return "glb";
}

std::optional<ModelFormat> parse_model_format(std::string_view text) {
    for (const auto& [f, name] : FORMAT_NAMES)
        if (name == text) return f;
    return std::nullopt;
}

std::string_view to_string(JobState state) {
    switch (state) {
        case JobState::processing: return "processing";
        case JobState::completed: return "completed";
        case JobState::failed: return "failed";
    }
    // Reached only for a value outside the enum's three states.
    return "processing";
}

ImportRequest ImportRequest::from_json(const Json& body) {
    // A body that is not an object fails at once with one issue located at ["body"], since no
    // field can be looked up in it.
    if (!body.is_object()) {
        throw RequestValidationError({{"model_attributes_type", Json::array({"body"}),
                                       "Input should be a valid dictionary or object to extract fields from", body}});
    }
    ImportRequest request;
    BodyChecker check(body);

    if (const Json* url = check.member("modelUrl"); url == nullptr) {
        // A missing URL records the whole body as the input.
        check.fail("modelUrl", "missing", "Field required", body);
    } else if (!url->is_string()) {
        check.fail("modelUrl", "url_type", "URL input should be a string or URL", *url);
    } else {
        std::string type, msg;
        if (auto normalised = normalise_http_url(url->get_ref<const std::string&>(), type, msg)) {
            request.model_url = std::move(*normalised);
        } else {
            check.fail("modelUrl", type, msg, *url);
        }
    }

    if (const Json* format = check.member("format")) {
        // A non-string value fails with the same literal_error as an unknown name.
        const auto parsed = format->is_string() ? parse_model_format(format->get_ref<const std::string&>()) : std::nullopt;
        if (parsed) {
            request.format = *parsed;
        } else {
            check.fail("format", "literal_error", "Input should be 'fbx', 'glb', 'gltf' or 'obj'", *format,
                       Json{{"expected", "'fbx', 'glb', 'gltf' or 'obj'"}});
        }
    }
    if (const Json* name = check.member("displayName")) {
        // Unlike the creator fields, an explicit null here fails with string_type. The description
        // allows 0 characters; the display name needs 1 to 100.
        if (auto v = check.text("displayName", *name, 1, 100)) request.display_name = std::move(*v);
    }
    if (const Json* description = check.member("description")) {
        if (auto v = check.text("description", *description, 0, 1000)) request.description = std::move(*v);
    }
    if (const Json* type = check.member("creatorType"); type != nullptr && !type->is_null()) {
        // The comparison is exact, so "User" fails.
        if (type->is_string() && (*type == "user" || *type == "group")) {
            request.creator_type = type->get<std::string>();
        } else {
            check.fail("creatorType", "literal_error", "Input should be 'user' or 'group'", *type,
                       Json{{"expected", "'user' or 'group'"}});
        }
    }
    if (const Json* id = check.member("creatorId"); id != nullptr && !id->is_null()) {
        if (!id->is_string()) {
            check.fail("creatorId", "string_type", "Input should be a valid string", *id);
        } else if (!text::is_ascii_digits(id->get_ref<const std::string&>())) {
            check.fail("creatorId", "string_pattern_mismatch", "String should match pattern '^\\d+$'", *id,
                       Json{{"pattern", "^\\d+$"}});
        } else {
            request.creator_id = id->get<std::string>();
        }
    }
    // Thrown only after every field has been checked, so all failures are reported together.
    if (!check.issues().empty()) throw RequestValidationError(std::move(check.issues()));
    return request;
}

Json OperationStatus::to_result() const {
    // Absent optional values become JSON null rather than omitted keys.
    const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["operationId"] = operation_id;
    out["status"] = to_string(status);
    out["assetId"] = or_null(asset_id);
    out["assetUrl"] = or_null(asset_url);
    out["error"] = or_null(error);
    return out;
}

}  // namespace zelvo
