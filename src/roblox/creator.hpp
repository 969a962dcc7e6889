// Which Roblox creator an upload belongs to: the request, the environment, the OAuth sign-in, or the
// accounts Roblox Studio has signed in on this Windows user account.
#pragma once

#include "core/config.hpp"
#include "core/models.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct StudioAccount {
    std::string user_id;  // decimal digits
    std::optional<std::string> username;
    bool operator==(const StudioAccount&) const = default;
};

// Roblox Studio's signed-in accounts, sorted by numeric user ID.
class StudioAccountStore {
public:
    virtual ~StudioAccountStore() = default;
    virtual std::vector<StudioAccount> users() const = 0;
};

// Where Roblox Studio records its signed-in accounts, under HKEY_CURRENT_USER.
inline constexpr std::string_view STUDIO_USERS_KEY =
    "Software\\Roblox\\RobloxStudio\\LoggedInUsersStore\\https:\\www.roblox.com";
inline constexpr std::string_view STUDIO_USERS_VALUE = "users";

// Reads Roblox Studio's registry record; empty on other systems and whenever the record is unusable.
class WindowsStudioAccountStore final : public StudioAccountStore {
public:
    std::vector<StudioAccount> users() const override;
};

// The accounts in the text of the `users` value: a JSON object (trailing ";" ignored) whose members
// with an all-digit name and an object value are accounts. Anything unreadable gives none.
std::vector<StudioAccount> parse_studio_users(std::string_view text);

struct CreatorResolution {
    std::optional<Creator> creator;
    std::vector<Creator> candidates;  // filled only from Roblox Studio's accounts
};

class CreatorResolver {
public:
    using Lookup = std::function<std::optional<std::string>()>;

    // `current_user_id` and `current_username` give the signed-in user at the moment they are called.
    CreatorResolver(const Settings& settings, std::shared_ptr<const StudioAccountStore> studio_accounts = nullptr,
                    Lookup current_user_id = {}, Lookup current_username = {});

    // The creator that is known without a request, or Roblox Studio's candidates. Throws BridgeError for
    // an invalid environment creator.
    CreatorResolution inspect() const;

    // The creator of one upload. Throws BridgeError (400) when none or several can be found.
    Creator resolve(const ImportRequest* request = nullptr) const;

private:
    std::optional<Creator> configured_creator() const;
    std::optional<Creator> oauth_creator() const;

    std::string creator_type_;
    std::optional<std::string> creator_id_;
    std::shared_ptr<const StudioAccountStore> studio_accounts_;
    Lookup current_user_id_;
    Lookup current_username_;
};

}  // namespace zelvo
