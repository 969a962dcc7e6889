/*
 * Builds and reads the OAuth values that need no network: random PKCE verifiers and states encoded
 * as base64url, the S256 challenge, the authorize query, the Basic credential, and the readers of
 * userinfo and resources answers. PendingStates keeps verifiers by state and prunes them by age on
 * every add and take, so expired sign-ins disappear without a timer.
 */
#include "roblox/oauth_messages.hpp"

#include "core/errors.hpp"
#include "roblox/json_members.hpp"
#include "support/http_message.hpp"
#include "support/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace zelvo {
namespace {

// Views the characters as bytes without copying; the span is valid only while `text` lives.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// `count` bytes from OpenSSL's secure random source.
std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // Throws rather than return a string of unfilled zero bytes when RAND_bytes does not report
    // success.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The secure random source failed.");
    return bytes;
}

}  // namespace

std::string b64(std::span<const unsigned char> bytes) {
    // Room for EVP_EncodeBlock's padded output; for example, 64 bytes give 4 * ((64 + 2) / 3) = 88
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    // Trimmed to the count EVP_EncodeBlock returns, which leaves out the NUL it writes after the
    // text.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string b64url(std::span<const unsigned char> bytes) {
    std::string out = b64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The challenge hashes the verifier's base64url text, not its random bytes. The 32 digest
    // bytes encode to 44 characters, which become 43 once the single '=' is dropped.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url(digest);
}

PkcePair make_pkce_pair() {
    PkcePair pair;
    pair.verifier = b64url(bytes_of(secure_random_bytes(64)));
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

std::string make_state() {
    // 24 is a multiple of 3, so the encoding has no padding to strip and comes out at exactly 32
    // characters.
    return b64url(bytes_of(secure_random_bytes(24)));
}

std::string authorize_url_for(const AuthorizeRequest& request) {
    const std::string query = http::form_encode({
        {"client_id", std::string(request.client_id)},
        {"redirect_uri", std::string(request.redirect_uri)},
        {"scope", std::string(request.scopes)},
        {"response_type", "code"},
        {"prompt", "select_account consent"},
        {"state", std::string(request.state)},
        {"code_challenge", std::string(request.challenge)},
        {"code_challenge_method", "S256"},
    });
    return std::string(request.authorize_url) + "?" + query;
}

std::string basic_auth_header(std::string_view client_id, std::string_view client_secret) {
    const std::string credentials = std::string(client_id) + ":" + std::string(client_secret);
    return "Basic " + b64(bytes_of(credentials));
}

void PendingStates::add(std::string state, std::string verifier, double now) {
    prune(now);
    // insert_or_assign replaces the verifier and restarts its age when the same state is added
    // twice.
    entries_.insert_or_assign(std::move(state), Entry{std::move(verifier), now});
}

std::optional<std::string> PendingStates::take(const std::string& state, double now) {
    // Pruning first means a state older than the TTL is never returned, even though it was never
    // taken.
    prune(now);
    const auto it = entries_.find(state);
    if (it == entries_.end()) return std::nullopt;
    std::string verifier = std::move(it->second.verifier);
    entries_.erase(it);
    return verifier;
}

void PendingStates::prune(double now) {
    std::erase_if(entries_, [now](const auto& item) {
        // The comparison is strictly greater than. For example, an entry created at 1000 is still
        // present at now = 1600 and is dropped at 1600.5.
        return now - item.second.created_at > PENDING_STATE_TTL_SECONDS;
    });
}

Identity identity_from_userinfo(const Json& info) {
    Identity identity;
    identity.user_id = member_text_if_true(info, "sub");
    identity.username = member_text_if_true(info, "preferred_username");
    // name is used only when preferred_username is absent or false.
    if (!identity.username) identity.username = member_text_if_true(info, "name");
    return identity;
}

namespace {

bool is_blank_string(const Json& id) {
    // Only a string that is empty after trimming counts as blank. Every other value, whatever its
    // JSON type, counts as a usable ID in grants_creator.
    return id.is_string() && text::strip(id.get_ref<const std::string&>()).empty();
}

// The resource entry grants a creator: it belongs to the user (when one is named) and lists a usable ID.
bool grants_creator(const Json& info, const std::optional<std::string>& user_id) {
    if (!info.is_object()) return false;
    // An absent or empty user_id skips the owner check, so any entry that lists an ID grants.
    if (user_id && !user_id->empty()) {
        const Json* owner = member(info, "owner");
        // The owner's id is read as text and must equal user_id exactly.
        if (owner == nullptr || !owner->is_object() || member_text_or_empty(*owner, "id") != *user_id) return false;
    }
    const Json* resources = member(info, "resources");
    const Json* creator = resources == nullptr ? nullptr : member(*resources, "creator");
    const Json* ids = creator == nullptr ? nullptr : member(*creator, "ids");
    if (ids == nullptr || !ids->is_array()) return false;
    for (const Json& id : *ids)
        if (!is_blank_string(id)) return true;
    return false;
}

}  // namespace

bool creator_permission_in(std::string_view body, const std::optional<std::string>& user_id) {
    const auto data = parse_answer(body);
    // Only an unparsable body throws. A JSON answer without a resource_infos array simply means no
    // permission.
    if (!data) throw BridgeError("OAuth resources response was not valid JSON.", 502);
    const Json* infos = member(*data, "resource_infos");
    if (infos == nullptr || !infos->is_array()) return false;
    for (const Json& info : *infos)
        if (grants_creator(info, user_id)) return true;
    return false;
}

}  // namespace zelvo
