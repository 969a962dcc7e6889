// The parts of the OAuth sign-in that need no network: PKCE values, the authorize URL, pending sign-in
// states, client authentication and the reading of the identity and resources answers.
#pragma once

#include "support/json_text.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo {

inline constexpr double PENDING_STATE_TTL_SECONDS = 600.0;

// URL-safe base64 without padding.
std::string b64url(std::span<const unsigned char> bytes);
// Standard base64 with padding.
std::string b64(std::span<const unsigned char> bytes);

struct PkcePair {
    std::string verifier;   // 64 random bytes, b64url: 86 characters
    std::string challenge;  // b64url(SHA-256(verifier)): 43 characters
};
PkcePair make_pkce_pair();
std::string pkce_challenge(std::string_view verifier);
// 24 random bytes, b64url: 32 characters.
std::string make_state();

struct AuthorizeRequest {
    std::string_view authorize_url;
    std::string_view client_id;
    std::string_view redirect_uri;
    std::string_view scopes;
    std::string_view state;
    std::string_view challenge;
};
// authorize_url + "?" + the form-encoded query, keys in a fixed order.
std::string authorize_url_for(const AuthorizeRequest& request);

// "Basic " + base64 of "{client_id}:{client_secret}" as they are.
std::string basic_auth_header(std::string_view client_id, std::string_view client_secret);

// Sign-ins started and not yet returned: state -> PKCE verifier and creation time (wall-clock seconds).
class PendingStates {
public:
    void add(std::string state, std::string verifier, double now);
    // Prunes, then removes and returns the verifier of `state`; nullopt when unknown or expired.
    std::optional<std::string> take(const std::string& state, double now);
    // Drops every entry older than PENDING_STATE_TTL_SECONDS; one exactly that old stays.
    void prune(double now);
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::string verifier;
        double created_at;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

struct Identity {
    std::optional<std::string> user_id;
    std::optional<std::string> username;
};
// `sub`, and `preferred_username` else `name`, as text; each absent when false by truth value.
Identity identity_from_userinfo(const Json& info);

// Whether a resources answer grants a creator: some resource_infos object (owned by `user_id` when it is
// given and not empty) lists a creator ID that is not a blank string. Throws BridgeError (502) when the
// body is not JSON.
bool creator_permission_in(std::string_view body, const std::optional<std::string>& user_id);

}  // namespace zelvo
