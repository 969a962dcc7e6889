// Member reads shared by the readers of Roblox answers, token files and Studio's account record.
#pragma once

#include "support/json_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// The body of an answer from Roblox (a leading byte-order mark is dropped); nullopt when it is not JSON.
std::optional<Json> parse_answer(std::string_view body);

// The member's value; null when `object` is no object or lacks the key.
const Json* member(const Json& object, std::string_view key);

// The member as text when it is present and true by truth value, else absent.
std::optional<std::string> member_text_if_true(const Json& object, std::string_view key);

// The member as text; "" when it is missing.
std::string member_text_or_empty(const Json& object, std::string_view key);

// An identifier that something is done with (an asset ID, an operation path, a refresh token): the
// member as text when it is a string or a number, else "" as for a missing one, so that null or true
// never reads as an asset "None" or a token "True".
std::string member_identifier_or_empty(const Json& object, std::string_view key);

}  // namespace zelvo
