/*
 * Small lookups on parsed JSON that never throw. A missing member, a non-object or a body that
 * does not parse becomes an absent or empty result instead, so each reader of an answer or stored
 * file decides for itself what a missing value means.
 */
#include "roblox/json_members.hpp"

namespace zelvo {

std::optional<Json> parse_answer(std::string_view body) {
    try {
        return json_text::parse(body, json_text::Bom::accept);
    } catch (const json_text::JsonParseError&) {
        return std::nullopt;
    }
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // find needs a std::string key here, so the view is copied before the lookup.
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> member_text_if_true(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !json_text::truthy(*value)) return std::nullopt;
    return json_text::as_text(*value);
}

std::string member_text_or_empty(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value == nullptr ? std::string() : json_text::as_text(*value);
}

std::string member_identifier_or_empty(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && (value->is_string() || value->is_number()) ? json_text::as_text(*value) : std::string();
}

}  // namespace zelvo
