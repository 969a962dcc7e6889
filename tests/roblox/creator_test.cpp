#include "roblox/creator.hpp"
#include "roblox/expect_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

class FixedAccounts final : public StudioAccountStore {
public:
    explicit FixedAccounts(std::vector<StudioAccount> accounts) : accounts_(std::move(accounts)) {}
    std::vector<StudioAccount> users() const override { return accounts_; }

private:
    std::vector<StudioAccount> accounts_;
};

std::string describe(const std::optional<Creator>& c) {
    if (!c) return "none";
    return c->type + ":" + c->id + ":" + c->username.value_or("-") + ":" + c->source;
}

TEST(StudioUsers, AccountsOfTheRecordInNumericOrder) {
    const auto accounts = parse_studio_users(
        R"({"900": {"username": "late"}, "0100": {"username": ""}, "12": {"username": 5, "x": 1},)"
        R"( "12a": {"username": "bad"}, "13": "not an object", "99999999999999999999": {"username": null}, "7": {}};;)");
    const std::vector<StudioAccount> expected{{"7", std::nullopt},
                                              {"12", "5"},
                                              {"0100", std::nullopt},
                                              {"900", "late"},
                                              {"99999999999999999999", std::nullopt}};
    EXPECT_EQ(accounts, expected);
}

TEST(StudioUsers, UnreadableRecordsGiveNone) {
    for (const char* text : {"", ";", "[1]", "{\"1\": {}} x", "\xEF\xBB\xBF{\"1\": {}}", "{\"\uff11\": {}}", "{\"1\n\": {}}"})
        EXPECT_TRUE(parse_studio_users(text).empty()) << text;
}

TEST(StudioUsers, RegistryStoreIsEmptyOutsideWindows) {
#ifndef _WIN32
    EXPECT_TRUE(WindowsStudioAccountStore().users().empty());
#endif
}

// The settings, the sign-in and Roblox Studio's record that one resolver sees.
struct World {
    std::optional<std::string> creator_id;
    std::string creator_type = "user";
    std::optional<std::string> signed_in_id;
    std::optional<std::string> signed_in_name;
    std::vector<StudioAccount> studio;

    World& env(std::string id, std::string type = "user") {
        creator_id = std::move(id);
        creator_type = std::move(type);
        return *this;
    }
    World& signed_in(std::optional<std::string> id, std::optional<std::string> name = std::nullopt) {
        signed_in_id = std::move(id);
        signed_in_name = std::move(name);
        return *this;
    }
    World& accounts(std::vector<StudioAccount> list) {
        studio = std::move(list);
        return *this;
    }

    CreatorResolver resolver() const {
        Settings settings;
        settings.creator_id = creator_id;
        settings.creator_type = creator_type;
        return CreatorResolver(settings, std::make_shared<FixedAccounts>(studio), [id = signed_in_id] { return id; },
                               [name = signed_in_name] { return name; });
    }
};

TEST(CreatorResolver, SourcesInOrder) {
    struct Case {
        World world;
        std::optional<ImportRequest> request;
        const char* resolved;
    };
    ImportRequest with_id;
    with_id.creator_id = "55";
    ImportRequest group_request = with_id;
    group_request.creator_type = "group";
    ImportRequest without_id;
    without_id.creator_type = "group";

    const std::vector<StudioAccount> two{{"5", "five"}, {"6", std::nullopt}};
    const Case cases[] = {
        {World().env("77", "group").signed_in("1"), std::nullopt, "group:77:-:environment"},
        {World().env("77", "group").signed_in("1"), with_id, "group:55:-:request"},
        {World().signed_in("1"), group_request, "group:55:-:request"},
        {World().signed_in("1", "zed").accounts(two), without_id, "user:1:zed:oauth"},
        {World().signed_in("").accounts({{"5", "five"}}), std::nullopt, "user:5:five:roblox_studio"},
        {World().accounts({{"5", std::nullopt}}), std::nullopt, "user:5:-:roblox_studio"},
    };
    for (const auto& [world, request, resolved] : cases) {
        const CreatorResolver resolver = world.resolver();
        EXPECT_EQ(describe(resolver.resolve(request ? &*request : nullptr)), resolved);
    }
}

TEST(CreatorResolver, InspectListsStudioCandidatesOnlyWithoutOtherSources) {
    const World signed_in = World().signed_in("1").accounts({{"5", "five"}});
    const CreatorResolution oauth = signed_in.resolver().inspect();
    EXPECT_EQ(describe(oauth.creator), "user:1:-:oauth");
    EXPECT_TRUE(oauth.candidates.empty());

    const World studio = World().accounts({{"5", "five"}, {"6", std::nullopt}});
    const CreatorResolution both = studio.resolver().inspect();
    EXPECT_EQ(both.creator, std::nullopt);
    ASSERT_EQ(both.candidates.size(), 2u);
    EXPECT_EQ(describe(both.candidates[1]), "user:6:-:roblox_studio");

    EXPECT_EQ(describe(World().accounts({{"5", "five"}}).resolver().inspect().creator), "user:5:five:roblox_studio");
    EXPECT_EQ(World().resolver().inspect().candidates.size(), 0u);
}

TEST(CreatorResolver, Failures) {
    const World several = World().accounts({{"5", "five"}, {"6", std::nullopt}});
    testing::expect_error([&] { several.resolver().resolve(); },
                          "Multiple Roblox Studio accounts were found. Set ROBLOX_CREATOR_ID or pass creatorId. "
                          "Candidates: five (5), unknown (6)",
                          400);
    testing::expect_error([] { World().resolver().resolve(); },
                          "No Roblox creator was found. Sign in to Roblox, set ROBLOX_CREATOR_ID, or pass creatorId in /import.",
                          400);
    for (const char* id : {"  ", "12a", "１２", "12\n"}) {
        const World bad_id = World().env(id).signed_in("1");
        testing::expect_error([&] { bad_id.resolver().resolve(); }, "Roblox creator ID must contain digits only.", 400);
        testing::expect_error([&] { bad_id.resolver().inspect(); }, "Roblox creator ID must contain digits only.", 400);
    }
    const World bad_type = World().env("1", "team");
    testing::expect_error([&] { bad_type.resolver().inspect(); }, "creatorType must be 'user' or 'group'.", 400);
    // A request's own creator is checked the same way, with the settings' type when it names none.
    ImportRequest request;
    request.creator_id = "9";
    World team;
    team.creator_type = "team";
    testing::expect_error([&] { team.resolver().resolve(&request); }, "creatorType must be 'user' or 'group'.", 400);
}

}  // namespace
}  // namespace zelvo
