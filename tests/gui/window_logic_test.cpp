// The window's decisions without a display: connection nodes, canvas geometry, activity line, progress,
// event log, the account bar's fields and states.
#include "gui/account_state.hpp"
#include "gui/status_panels.hpp"
#include "importing/retention.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelvo::gui {
namespace {

using States = std::array<std::string_view, 3>;

// Texts are "<key>" or "<key>(name=value,...)", so a test sees which key and values were used; a key
// given in `overrides` has that text instead.
Translator fake_translator(std::map<std::string, std::string, std::less<>> overrides = {}) {
    // The text depends only on the key and the values, so the expected strings below can be
    // written by hand. An override wins even when values are given. Without one, each pair adds
    // "name=value," with its trailing comma, so key "signed_in_ready" with account=zo gives
    // "<signed_in_ready(account=zo,)>", which the account bar cases expect.
    return Translator([overrides](std::string_view key, const localization::TemplateValues& values) {
        if (const auto it = overrides.find(key); it != overrides.end()) return it->second;
        std::string text = "<" + std::string(key);
        if (!values.empty()) {
            text += "(";
            for (const auto& [name, value] : values) text += name + "=" + value + ",";
            text += ")";
        }
        return text + ">";
    });
}

// Sets only server, dcc_connected and studio_plugin_online; every other member of the snapshot
// keeps its default.
BridgeSnapshot snapshot(std::string server, bool dcc, bool plugin) {
    BridgeSnapshot s;
    s.server = std::move(server);
    s.dcc_connected = dcc;
    s.studio_plugin_online = plugin;
    return s;
}

// Each case pairs a snapshot and a sign-in flag with the three node states and three status keys
// expected for them. From the table, the first node follows dcc_connected, the middle node is on
// for "starting" and "running" but off for "stopped" and "error", and the last needs both the
// plugin and the sign-in. Running with everything up but signed out turns only the last node off,
// with "sign_in_required".
TEST(ConnectionFlow, NodesFollowTheMonitorAndTheSignIn) {
    struct Case {
        BridgeSnapshot snapshot;
        bool signed_in;
        States states;
        States keys;
    };
    // Short names keep the case table readable.
    const std::string_view on = NODE_CONNECTED, off = NODE_DISCONNECTED;
    const Case cases[] = {
        {snapshot("starting", false, false), false, {off, on, off}, {"not_connected", "connected", "sign_in_and_start_studio"}},
        {snapshot("running", true, true), true, {on, on, on}, {"connected", "connected", "connected"}},
        {snapshot("running", true, true), false, {on, on, off}, {"connected", "connected", "sign_in_required"}},
        {snapshot("running", false, false), true, {off, on, off}, {"not_connected", "connected", "start_roblox_studio"}},
        {snapshot("stopped", false, false), false, {off, off, off}, {"not_connected", "not_connected", "sign_in_and_start_studio"}},
        {snapshot("error", true, false), true, {on, off, off}, {"connected", "not_connected", "start_roblox_studio"}},
    };
    for (const Case& c : cases) {
        // Several cases share a server name, so the trace adds the sign-in flag (printed as 0 or
        // 1) to tell failures apart.
        SCOPED_TRACE(c.snapshot.server + " signed in " + std::to_string(c.signed_in));
        EXPECT_EQ(connection_flow_states(c.snapshot, c.signed_in), c.states);
        EXPECT_EQ(connection_status_texts(c.snapshot, c.signed_in), c.keys);
        // The combined result must agree with the two separate functions, so none of the three can
        // drift from the others.
        EXPECT_EQ(connection_flow(c.snapshot, c.signed_in), (ConnectionFlow{c.states, c.keys}));
    }
}

// Only the members listed are checked for each state: label and status are checked for the
// disconnected colours only.
TEST(ConnectionFlow, NodeColoursByState) {
    const NodeColors on = node_colors(NODE_CONNECTED);
    EXPECT_EQ(on.fill, colors::success_panel);
    EXPECT_EQ(on.outline, colors::success);
    EXPECT_EQ(on.icon, colors::success);
    const NodeColors off = node_colors(NODE_DISCONNECTED);
    EXPECT_EQ(off.fill, colors::field);
    EXPECT_EQ(off.outline, colors::track);
    EXPECT_EQ(off.label, colors::muted);
    EXPECT_EQ(off.status, colors::warning);
    EXPECT_EQ(off.icon, colors::muted);
}

// From the cases, the first centre stays at 68, the last sits at width minus 68 and the middle
// lies halfway. The gap between centres is (width − 136) / 2, and widths under 480 are laid out as
// 480.
TEST(ConnectionFlow, GeometryNeverNarrowerThan480) {
    struct Case {
        int width;
        std::array<double, 3> centres;
        int wrap;
    };
    // Worked case: width 668 gives a gap of (668 − 136) / 2 = 266, so the middle centre is 68 +
    // 266 = 334, the last is 600 and the wrap is 266 − 18 = 248. Width 300 is raised to 480, so it
    // matches the 480 row.
    const Case cases[] = {
        {300, {68, 240, 412}, 154},
        {480, {68, 240, 412}, 154},
        {668, {68, 334, 600}, 248},
        {481, {68, 240.5, 413}, 154},  // the gap is a real number; the wrap its whole part less 18
    };
    for (const Case& c : cases) {
        const FlowGeometry geometry = flow_geometry(c.width);
        // The doubles are compared exactly; every expected centre is a whole number or a half,
        // which a double holds exactly.
        EXPECT_EQ(geometry.centres, c.centres) << c.width;
        EXPECT_EQ(geometry.wrap, c.wrap) << c.width;
    }
}

// For the retained-model activities, the translated text is split after its first line and the
// folder line goes in between. A one-line translation gets the folder line after it, and an empty
// translation leaves the folder line alone. Every case is shown in the error colour with the bold
// failure font.
TEST(ActivityLine, RetainedModelFailuresAreTranslatedWithTheFolderLine) {
    // No override is given for "open_retained_folder", so the fake translator yields its bracketed
    // key here.
    const std::string path_line = "<open_retained_folder>: " + std::string(importing::STAGING_DISPLAY_PATH);
    struct Case {
        std::string activity;
        std::string translation;
        std::string shown;
    };
    const Case cases[] = {
        {"Size Limit Exceeded: Model Retained", "Too big\nReduce it", "Too big\n" + path_line + "\nReduce it"},
        {"Size Limit Exceeded: Model Retained", "One line", "One line\n" + path_line},
        {"Size Limit Exceeded: Model Retained", "", path_line},
        {"Mesh Limit Exceeded", "Mesh\ntoo dense", "Mesh\ntoo dense\n" + path_line},
        {"Studio Insertion Failed: Model Retained", "Not inserted", "Not inserted\n" + path_line},
    };
    for (const Case& c : cases) {
        // The same translation is set for all three keys, so a case need not know which key its
        // activity maps to. Only the matching activity's key is read.
        const Translator translate = fake_translator({{"size_limit_retained_progress", c.translation},
                                                      {"mesh_limit_progress", c.translation},
                                                      {"studio_insertion_failed_retained_progress", c.translation}});
        EXPECT_EQ(activity_display(c.activity, translate),
                  (ActivityDisplay{c.shown, colors::error, BOLD_FAILURE_ACTIVITY_FONT}))
            << c.activity << " / " << c.translation;
    }
}

// Only whole, exact texts are recognised. "Upload Failed" gets the error colour but keeps the
// default font. A lower-case variant, or a text with a trailing space, is shown verbatim in the
// normal colour. "Idle" shows as an empty line.
TEST(ActivityLine, OtherActivitiesVerbatimInTheirColour) {
    const Translator translate = fake_translator();
    EXPECT_EQ(activity_display("Upload Failed", translate),
              (ActivityDisplay{"Upload Failed", colors::error, DEFAULT_ACTIVITY_FONT}));
    EXPECT_EQ(activity_display("Processing Upload...", translate),
              (ActivityDisplay{"Processing Upload...", colors::text, DEFAULT_ACTIVITY_FONT}));
    EXPECT_EQ(activity_display("upload failed", translate).color, colors::text) << "the test is case-sensitive";
    EXPECT_EQ(activity_display("Idle", translate), (ActivityDisplay{"", colors::text, DEFAULT_ACTIVITY_FONT}));
    EXPECT_EQ(activity_display("Mesh Limit Exceeded ", translate).text, "Mesh Limit Exceeded ") << "whole texts only";
}

// Halves go to the even neighbour: 12.5 → 12, 13.5 → 14, 2.5 → 2, 0.5 → 0 and 1.5 → 2. A value
// just under a whole number, such as 0.6699999999999999, still reaches 67.
TEST(Progress, PercentRoundsHalfToEven) {
    const std::pair<double, int> cases[] = {{0.0, 0}, {0.125, 12}, {0.135, 14}, {0.025, 2}, {0.5, 50},
                                            {1.0, 100}, {0.6699999999999999, 67}, {0.005, 0}, {0.015, 2}};
    for (const auto& [progress, percent] : cases) EXPECT_EQ(progress_percent(progress), percent) << progress;
}

// An empty file name is shown as a muted dash rather than an empty label.
TEST(Progress, CurrentFileOrADash) {
    EXPECT_EQ(current_file_display("robot.glb").text, "robot.glb");
    EXPECT_EQ(current_file_display("robot.glb").color, colors::text);
    EXPECT_EQ(current_file_display("").text, "-");
    EXPECT_EQ(current_file_display("").color, colors::muted);
}

// update compares the new list with the lines already shown. It returns nullopt when nothing
// changed, otherwise an edit holding a replace flag, a count of top lines to drop and the lines to
// append. Shown a,b,c followed by b,c,d drops 1 and appends d. Shown x,y,x followed by x,z keeps
// only the last x, so it drops 2 and appends z. A list that continues no tail of the shown lines,
// such as a,B,c, is replaced whole.
TEST(EventLog, ShownEventsAreDroppedAtTheTopAndNewOnesAppended) {
    using Events = std::vector<std::string>;
    struct Step {
        Events events;
        // nullopt means update must report that nothing changed for this step.
        std::optional<EventLogEdit> edit;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Events abc{"a", "b", "c"};
    // In "repeated texts keep the most lines", x,x,x followed by x,x,x,x takes the longest
    // overlap: nothing is dropped and one x is appended.
    const Case cases[] = {
        {"an empty log is what is shown at first", {{{}, std::nullopt}}},
        {"unchanged events change nothing", {{abc, EventLogEdit{true, 0, abc}}, {abc, std::nullopt}}},
        {"events added below",
         {{abc, EventLogEdit{true, 0, abc}}, {{"a", "b", "c", "d"}, EventLogEdit{false, 0, {"d"}}}}},
        {"the oldest dropped as new ones come", {{abc, EventLogEdit{true, 0, abc}},
                                                 {{"b", "c", "d"}, EventLogEdit{false, 1, {"d"}}},
                                                 {{"d", "e", "f"}, EventLogEdit{false, 2, {"e", "f"}}}}},
        {"only dropped", {{abc, EventLogEdit{true, 0, abc}}, {{"c"}, EventLogEdit{false, 2, {}}}}},
        {"repeated texts keep the most lines", {{{"x", "x", "x"}, EventLogEdit{true, 0, {"x", "x", "x"}}},
                                                {{"x", "x", "x", "x"}, EventLogEdit{false, 0, {"x"}}},
                                                {{"x", "x", "x", "x"}, std::nullopt}}},
        {"a repeated text is no false continuation", {{{"x", "y", "x"}, EventLogEdit{true, 0, {"x", "y", "x"}}},
                                                      {{"x", "z"}, EventLogEdit{false, 2, {"z"}}}}},
        {"cleared", {{abc, EventLogEdit{true, 0, abc}}, {{}, EventLogEdit{true, 0, {}}}}},
        {"more new events than the log keeps", {{abc, EventLogEdit{true, 0, abc}},
                                                {{"x", "y"}, EventLogEdit{true, 0, {"x", "y"}}}}},
        {"a change inside the list", {{abc, EventLogEdit{true, 0, abc}},
                                      {{"a", "B", "c"}, EventLogEdit{true, 0, {"a", "B", "c"}}}}},
        {"line breaks inside an event become line separators, one line each",
         {{{"1\r\n2\r3\n4\xE2\x80\xA9" "5", "frame \xEF\xB7\x90\xEF\xB7\x91"},
           EventLogEdit{true, 0, {"1\xE2\x80\xA8" "2\xE2\x80\xA8" "3\xE2\x80\xA8" "4\xE2\x80\xA8" "5",
                                  "frame \xEF\xBF\xBD\xEF\xBF\xBD"}}}}},
    };
    for (const Case& c : cases) {
        // A fresh log per case, because each answer depends on what the earlier steps of that case
        // left shown.
        EventLogText log;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(log.update(c.steps[i].events), c.steps[i].edit) << c.name << ", step " << i;
    }
}

// Field order is oauth configured, signed in, creator configured, auth error, account label. The
// cases show values read by truth: 1 counts as true, and so does the string "false". The label is
// the username, falling back to a non-zero userId given as a string or a number. An empty or null
// authError is absent. Any JSON object yields fields, with defaults for what is missing or
// mistyped; an array, a bare string, HTML or an empty body yields nullopt.
TEST(AccountFields, ReadFromTheStatusAnswer) {
    struct Case {
        std::string body;
        std::optional<AccountFields> fields;
    };
    const Case cases[] = {
        {R"({"oauthConfigured": true, "connected": true, "creatorConfigured": true,
             "user_info": {"userId": "42", "username": "zo"}, "authError": null})",
         AccountFields{true, true, true, std::nullopt, "zo"}},
        {R"({"oauthConfigured": 1, "connected": "false", "user_info": {"userId": 42, "username": ""}})",
         AccountFields{true, true, false, std::nullopt, "42"}},
        {R"({"oauthConfigured": true, "authError": "Sign-in failed: denied", "user_info": null})",
         AccountFields{true, false, false, "Sign-in failed: denied", std::nullopt}},
        {R"({"authError": "", "user_info": {"username": null, "userId": 0}})", AccountFields{}},
        {R"({"detail": "Invalid creator"})", AccountFields{}},
        {R"({"user_info": "someone"})", AccountFields{}},
        {R"([1, 2])", std::nullopt},
        {R"("ok")", std::nullopt},
        {"<html>Bad gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(account_fields_from_status(c.body), c.fields) << c.body;
}

// The cases fix the order in which states win: busy, then unavailable (OAuth not configured), then
// permission (an error while signed out), then ready (signed in with a creator), then attention
// (signed in without one), then signed out. An auth error is ignored once signed in. The busy
// message is "waiting_sign_in" when signed out and "signing_out" when signed in.
TEST(AccountBar, TheFirstStateThatAppliesIsShown) {
    const Translator t = fake_translator();
    // Spells out the AccountFields member order at each call so the cases read as five named
    // positions.
    const auto fields = [](bool oauth, bool signed_in, bool creator, std::optional<std::string> error,
                           std::optional<std::string> label) {
        return AccountFields{oauth, signed_in, creator, std::move(error), std::move(label)};
    };
    struct Case {
        const char* name;
        AccountFields fields;
        bool busy;
        AccountBarLook look;
    };
    const Case cases[] = {
        {"before any answer", AccountFields{}, false,
         {AccountState::unavailable, "<sign_in_unavailable>", "<oauth_not_configured>", colors::error, colors::error_panel,
          "<sign_in_with_roblox>", false}},
        {"signed out", fields(true, false, false, {}, {}), false,
         {AccountState::signed_out, "<account_not_signed_in>", "<account_sign_in_guidance>", colors::warning,
          colors::warning_panel, "<sign_in_with_roblox>", true}},
        {"signing in", fields(true, false, false, {}, {}), true,
         {AccountState::busy, "<updating_account>", "<waiting_sign_in>", colors::accent, colors::warning_panel,
          "<please_wait>", false}},
        {"signing out", fields(true, true, true, {}, "zo"), true,
         {AccountState::busy, "<updating_account>", "<signing_out>", colors::accent, colors::warning_panel,
          "<please_wait>", false}},
        {"busy wins over unavailable", AccountFields{}, true,
         {AccountState::busy, "<updating_account>", "<waiting_sign_in>", colors::accent, colors::warning_panel,
          "<please_wait>", false}},
        {"permission", fields(true, false, false, "denied", {}), false,
         {AccountState::permission, "<permission_required>", "<permission_required_message>", colors::warning,
          colors::warning_panel, "<sign_in_again>", true}},
        {"ready with a name", fields(true, true, true, "denied", "zo"), false,
         {AccountState::ready, "<account_connected>", "<signed_in_ready(account=zo,)>", colors::success,
          colors::success_panel, "<sign_out>", true}},
        {"ready without a name", fields(true, true, true, {}, {}), false,
         {AccountState::ready, "<account_connected>", "<signed_in_ready(account=<signed_in>,)>", colors::success,
          colors::success_panel, "<sign_out>", true}},
        {"attention", fields(true, true, false, "denied", "42"), false,
         {AccountState::attention, "<account_attention>", "<signed_in_no_creator(account=42,)>", colors::warning,
          colors::warning_panel, "<sign_out>", true}},
        {"unavailable even with tokens", fields(false, true, true, {}, "zo"), false,
         {AccountState::unavailable, "<sign_in_unavailable>", "<oauth_not_configured>", colors::error,
          colors::error_panel, "<sign_in_with_roblox>", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Members are compared one by one, so a failure names the member that differs; the trace
        // names the case.
        const AccountBarLook look = account_bar_look(c.fields, c.busy, t);
        EXPECT_EQ(look.state, c.look.state);
        EXPECT_EQ(look.title, c.look.title);
        EXPECT_EQ(look.message, c.look.message);
        EXPECT_EQ(look.color, c.look.color);
        EXPECT_EQ(look.background, c.look.background);
        EXPECT_EQ(look.button_text, c.look.button_text);
        EXPECT_EQ(look.button_enabled, c.look.button_enabled);
    }
}

}  // namespace
}  // namespace zelvo::gui
