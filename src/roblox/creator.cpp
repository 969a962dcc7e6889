/*
 * Decides which Roblox creator an upload is made for. resolve() prefers a creator named in the
 * request, then follows inspect()'s order: the configured ID, then the signed-in OAuth user, then
 * the accounts Studio recorded in the user registry. A single Studio account is chosen on its own,
 * while several are listed in an error. Studio's record is read leniently, so a malformed value
 * yields no candidates rather than an error.
 */
#include "roblox/creator.hpp"

#include "core/errors.hpp"
#include "platform/registry.hpp"
#include "roblox/json_members.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace zelvo {
namespace {

Creator build_creator(const std::string& type, const std::string& id, std::string source) {
    // Both checks throw status 400 with a message naming the field at fault.
    if (type != "user" && type != "group") throw BridgeError("creatorType must be 'user' or 'group'.", 400);
    if (!text::is_ascii_digits(id)) throw BridgeError("Roblox creator ID must contain digits only.", 400);
    return Creator{.type = type, .id = id, .username = std::nullopt, .source = std::move(source)};
}

// Numeric order of digit strings of any length: leading zeros dropped, then shorter first, then digits.
bool numerically_less(std::string_view a, std::string_view b) {
    const auto significant = [](std::string_view digits) {
        const std::size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    const std::string_view x = significant(a), y = significant(b);
    // Example: "0042" and "9" become "42" and "9", so the shorter "9" sorts first; an empty or
    // all-zero string becomes empty and sorts before any nonzero ID.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

std::string candidate_list(const std::vector<Creator>& candidates) {
    std::string list;
    for (const Creator& c : candidates) {
        if (!list.empty()) list += ", ";
        // Entries without a username show as "unknown", for example "name (123), unknown (456)".
        list += c.username.value_or("unknown") + " (" + c.id + ")";
    }
    return list;
}

}  // namespace

std::vector<StudioAccount> parse_studio_users(std::string_view text) {
    while (!text.empty() && text.back() == ';') text.remove_suffix(1);
    Json record;
    try {
        record = json_text::parse(text);
    } catch (const json_text::JsonParseError&) {
        return {};
    }
    if (!record.is_object()) return {};
    std::vector<StudioAccount> accounts;
    for (const auto& [name, value] : record.items()) {
        // Only members whose key is all digits and whose value is an object count as accounts; all
        // other members are skipped without error.
        if (!text::is_ascii_digits(name) || !value.is_object()) continue;
        accounts.push_back({name, member_text_if_true(value, "username")});
    }
    // Sorting by numeric ID gives a candidate order that does not depend on the order of the JSON
    // members.
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const StudioAccount& a, const StudioAccount& b) { return numerically_less(a.user_id, b.user_id); });
    return accounts;
}

std::vector<StudioAccount> WindowsStudioAccountStore::users() const {
    const auto text = platform::read_user_registry_text(STUDIO_USERS_KEY, STUDIO_USERS_VALUE);
    return text ? parse_studio_users(*text) : std::vector<StudioAccount>{};
}

// A null account store is replaced by the registry-backed store, so studio_accounts_ is never null
// after construction.
CreatorResolver::CreatorResolver(const Settings& settings, std::shared_ptr<const StudioAccountStore> studio_accounts,
                                 Lookup current_user_id, Lookup current_username)
    : creator_type_(settings.creator_type),
      creator_id_(settings.creator_id),
      studio_accounts_(studio_accounts ? std::move(studio_accounts) : std::make_shared<WindowsStudioAccountStore>()),
      current_user_id_(std::move(current_user_id)),
      current_username_(std::move(current_username)) {}

std::optional<Creator> CreatorResolver::configured_creator() const {
    if (!creator_id_) return std::nullopt;
    return build_creator(creator_type_, *creator_id_, "environment");
}

std::optional<Creator> CreatorResolver::oauth_creator() const {
    if (!current_user_id_) return std::nullopt;
    const auto user_id = current_user_id_();
    // An empty user ID counts as not signed in; the username lookup is optional and may give
    // nullopt.
    if (!user_id || user_id->empty()) return std::nullopt;
    return Creator{.type = "user",
                   .id = *user_id,
                   .username = current_username_ ? current_username_() : std::nullopt,
                   .source = "oauth"};
}

CreatorResolution CreatorResolver::inspect() const {
    if (auto creator = configured_creator()) return {std::move(creator), {}};
    if (auto creator = oauth_creator()) return {std::move(creator), {}};
    CreatorResolution resolution;
    for (StudioAccount& account : studio_accounts_->users())
        resolution.candidates.push_back(
            Creator{.type = "user", .id = std::move(account.user_id), .username = std::move(account.username), .source = "roblox_studio"});
    // A creator is chosen only when there is exactly one account; with none or several, creator
    // stays empty and the candidates are left for the caller.
    if (resolution.candidates.size() == 1) resolution.creator = resolution.candidates.front();
    return resolution;
}

Creator CreatorResolver::resolve(const ImportRequest* request) const {
    // A creator ID in the request overrides every other source; its type defaults to the
    // configured type, and it is validated the same way as the configured one.
    if (request != nullptr && request->creator_id)
        return build_creator(request->creator_type.value_or(creator_type_), *request->creator_id, "request");
    // inspect() takes the environment, then the sign-in, then a single Roblox Studio account.
    CreatorResolution resolution = inspect();
    if (resolution.creator) return *resolution.creator;
    if (resolution.candidates.size() > 1)
        throw BridgeError("Multiple Roblox Studio accounts were found. Set ROBLOX_CREATOR_ID or pass creatorId. Candidates: " +
                              candidate_list(resolution.candidates),
                          400);
    throw BridgeError(
        "No Roblox creator was found. Sign in to Roblox, set ROBLOX_CREATOR_ID, or pass creatorId in /import.", 400);
}

}  // namespace zelvo
