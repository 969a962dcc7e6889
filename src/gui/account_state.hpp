// The account bar's decisions: the sign-in fields read from a /status answer and the state they select.
#pragma once

#include "gui/status_panels.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::gui {

// What the status poll learns; a missing member counts as false or absent.
struct AccountFields {
    bool oauth_configured = false;
    bool signed_in = false;
    bool creator_configured = false;
    std::optional<std::string> auth_error;
    std::optional<std::string> account_label;  // user name, else user id
    bool operator==(const AccountFields&) const = default;
};

// The fields of a /status answer body, whatever its HTTP status; nullopt when the body is not a JSON
// object (the fields then keep their values).
std::optional<AccountFields> account_fields_from_status(std::string_view body);

enum class AccountState { busy, unavailable, permission, ready, attention, signed_out };

struct AccountBarLook {
    AccountState state;
    std::string title;
    std::string message;
    std::string_view color;       // indicator and border
    std::string_view background;  // the whole bar
    std::string button_text;
    bool button_enabled;
};

// The first state that applies, in the order busy, unavailable, permission, ready, attention, signed out,
// with its texts in the window's locale.
AccountBarLook account_bar_look(const AccountFields& fields, bool busy, const Translator& translate);

}  // namespace zelvo::gui
