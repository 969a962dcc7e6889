/*
 * Turns a /status JSON body into AccountFields and picks the bar's look from them. Flags and texts
 * go through json_text truthiness, so a member it rejects reads the same as a missing one.
 * account_bar_look tries the states in a fixed priority, returns the first that matches and builds
 * its texts through the translator.
 */
#include "gui/account_state.hpp"

#include "support/json_text.hpp"

namespace zelvo::gui {

namespace {

bool member_truthy(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && json_text::truthy(*it);
}

// A member whose value json_text::truthy rejects gives nullopt, just like a missing member.
std::optional<std::string> member_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !json_text::truthy(*it)) return std::nullopt;
    return json_text::as_text(*it);
}

}  // namespace

std::optional<AccountFields> account_fields_from_status(std::string_view body) {
    Json answer;
    try {
        answer = json_text::parse(body);
    } catch (const json_text::JsonParseError&) {
        return std::nullopt;
    }
    if (!answer.is_object()) return std::nullopt;
    AccountFields fields;
    fields.oauth_configured = member_truthy(answer, "oauthConfigured");
    fields.signed_in = member_truthy(answer, "connected");
    fields.creator_configured = member_truthy(answer, "creatorConfigured");
    fields.auth_error = member_text(answer, "authError");
    // A null, missing or malformed user_info counts as an empty object.
    if (const auto user = answer.find("user_info"); user != answer.end() && user->is_object()) {
        fields.account_label = member_text(*user, "username");
        // userId is consulted only when username is missing or not truthy.
        if (!fields.account_label) fields.account_label = member_text(*user, "userId");
    }
    return fields;
}

AccountBarLook account_bar_look(const AccountFields& fields, bool busy, const Translator& t) {
    // Translates the title and button keys here; the message arrives already translated because
    // some messages need template values.
    const auto look = [&](AccountState state, std::string_view title, std::string message, std::string_view color,
                          std::string_view background, std::string_view button, bool enabled) {
        return AccountBarLook{state, t(title), std::move(message), color, background, t(button), enabled};
    };
    if (busy) {
        // Busy beats every other state: the message follows the direction of the running action,
        // judged by signed_in, and the button is disabled.
        return look(AccountState::busy, "updating_account", t(fields.signed_in ? "signing_out" : "waiting_sign_in"),
                    colors::accent, colors::warning_panel, "please_wait", false);
    }
    if (!fields.oauth_configured) {
        return look(AccountState::unavailable, "sign_in_unavailable", t("oauth_not_configured"), colors::error,
                    colors::error_panel, "sign_in_with_roblox", false);
    }
    // An auth error matters only while signed out; when signed_in is true, the ready or attention
    // state is chosen instead.
    if (fields.auth_error && !fields.signed_in) {
        return look(AccountState::permission, "permission_required", t("permission_required_message"),
                    colors::warning, colors::warning_panel, "sign_in_again", true);
    }
    // With no label, the translated signed_in text fills {account}; for example, a user_info
    // without username or userId yields t("signed_in").
    const localization::TemplateValues account{{"account", fields.account_label.value_or(t("signed_in"))}};
    // For example, connected and creatorConfigured both true give ready with sign_out enabled,
    // while connected with creatorConfigured false gives attention.
    if (fields.signed_in && fields.creator_configured) {
        return look(AccountState::ready, "account_connected", t("signed_in_ready", account), colors::success,
                    colors::success_panel, "sign_out", true);
    }
    if (fields.signed_in) {
        return look(AccountState::attention, "account_attention", t("signed_in_no_creator", account), colors::warning,
                    colors::warning_panel, "sign_out", true);
    }
    // Reached only when OAuth is configured, the user is not signed in and no auth error is
    // present.
    return look(AccountState::signed_out, "account_not_signed_in", t("account_sign_in_guidance"), colors::warning,
                colors::warning_panel, "sign_in_with_roblox", true);
}

}  // namespace zelvo::gui
