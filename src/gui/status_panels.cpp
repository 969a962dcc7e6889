/*
 * Turns a monitor snapshot, the sign-in flag and the locale into what the status panels draw: node
 * states and their status keys, node colours and positions for a canvas width, the activity line,
 * the progress percent, the current-file line and event-log edits. Every function here is pure
 * except EventLogText::update, which keeps the last shown events so that each call returns only
 * the difference. connection_flow calls connection_flow_states and connection_status_texts on the
 * same inputs, so its two arrays always agree on the first two nodes.
 */
#include "gui/status_panels.hpp"

#include "importing/retention.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::gui {

namespace {

// Matches one exact activity string to its translation key; path_after_first_line puts the
// staging-folder line after the message's first line instead of after its last.
struct RetainedActivity {
    std::string_view activity;
    std::string_view key;
    bool path_after_first_line;
};

// Failed imports whose model stayed in the staging folder.
constexpr std::array<RetainedActivity, 3> RETAINED_ACTIVITIES = {{
    {"Size Limit Exceeded: Model Retained", "size_limit_retained_progress", true},
    {"Mesh Limit Exceeded", "mesh_limit_progress", false},
    {"Studio Insertion Failed: Model Retained", "studio_insertion_failed_retained_progress", false},
}};

// An event as one line of the log: each line break in it (CR LF, CR, LF, U+2029) becomes U+2028, which
// shows as a break within the line; U+FDD0 and U+FDD1, which the text area takes for frame marks, become
// U+FFFD.
std::string event_line(std::string_view event) {
    static constexpr std::string_view LINE_SEPARATOR = "\xE2\x80\xA8";
    std::string line;
    line.reserve(event.size());
    // The loop walks bytes, so the multi-byte cases compare raw UTF-8 sequences and skip the rest
    // of a matched sequence by advancing i. For example, "a\r\nb" becomes a, one separator, b.
    for (std::size_t i = 0; i < event.size(); ++i) {
        const std::string_view rest = event.substr(i);
        // Checked before a lone CR, so a CR LF pair gives one separator and not two.
        if (rest.starts_with("\r\n")) {
            line += LINE_SEPARATOR;
            ++i;
        } else if (rest[0] == '\r' || rest[0] == '\n') {
            line += LINE_SEPARATOR;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            line += LINE_SEPARATOR;
            i += 2;
        } else if (rest.starts_with("\xEF\xB7\x90") || rest.starts_with("\xEF\xB7\x91")) {
            line += "\xEF\xBF\xBD";
            i += 2;
        } else {
            line += rest[0];
        }
    }
    return line;
}

// Joins with LF and adds no trailing break; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string_view>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

}  // namespace

// The bridge node counts as up while starting as well as running, so any other server state shows
// it disconnected. The third node needs both the plugin online and the sign-in.
std::array<std::string_view, 3> connection_flow_states(const BridgeSnapshot& snapshot, bool signed_in) {
    const auto state = [](bool connected) { return connected ? NODE_CONNECTED : NODE_DISCONNECTED; };
    const bool bridge_up = snapshot.server == "running" || snapshot.server == "starting";
    return {state(snapshot.dcc_connected), state(bridge_up), state(snapshot.studio_plugin_online && signed_in)};
}

std::array<std::string_view, 3> connection_status_texts(const BridgeSnapshot& snapshot, bool signed_in) {
    const auto states = connection_flow_states(snapshot, signed_in);
    const auto key = [](std::string_view state) -> std::string_view {
        return state == NODE_CONNECTED ? "connected" : "not_connected";
    };
    // This is the default when neither the plugin nor the sign-in is present; each branch below
    // names what is still missing.
    std::string_view studio = "sign_in_and_start_studio";
    if (snapshot.studio_plugin_online && signed_in) {
        studio = "connected";
    } else if (snapshot.studio_plugin_online) {
        studio = "sign_in_required";
    } else if (signed_in) {
        studio = "start_roblox_studio";
    }
    return {key(states[0]), key(states[1]), studio};
}

ConnectionFlow connection_flow(const BridgeSnapshot& snapshot, bool signed_in) {
    return {connection_flow_states(snapshot, signed_in), connection_status_texts(snapshot, signed_in)};
}

NodeColors node_colors(std::string_view state) {
    if (state == NODE_CONNECTED)
        return {colors::success_panel, colors::success, colors::success, colors::success, colors::success};
    return {colors::field, colors::track, colors::muted, colors::warning, colors::muted};
}

// For example, width 760 gives gap (760 - 136) / 2 = 312, centres 68, 380 and 692, and wrap 294. A
// width below 480 is laid out as 480, giving gap 172 and wrap 154, and wrap never drops below 110.
FlowGeometry flow_geometry(int canvas_width) {
    const double width = std::max(canvas_width, FlowGeometry::MIN_WIDTH);
    const double gap = (width - 2 * FlowGeometry::SIDE_MARGIN) / 2;
    const double first = FlowGeometry::SIDE_MARGIN;
    const int wrap = std::max(FlowGeometry::MIN_WRAP, static_cast<int>(gap - 18));
    return {gap, {first, first + gap, first + 2 * gap}, wrap};
}

// Retained failures must match exactly and always get the error colour and bold font. Any other
// activity counts as a failure when it contains "Failed" anywhere.
ActivityDisplay activity_display(std::string_view activity, const Translator& translate) {
    for (const RetainedActivity& retained : RETAINED_ACTIVITIES) {
        if (activity != retained.activity) continue;
        const std::string message = translate(retained.key);
        const std::string path_line =
            translate("open_retained_folder") + ": " + std::string(importing::STAGING_DISPLAY_PATH);
        std::vector<std::string_view> lines = text::split_lines(message);
        // The min keeps the insert position inside the vector when the message splits into no
        // lines.
        const std::size_t at = retained.path_after_first_line ? std::min<std::size_t>(1, lines.size()) : lines.size();
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), path_line);
        return {join_lines(lines), colors::error, BOLD_FAILURE_ACTIVITY_FONT};
    }
    const bool failed = activity.find("Failed") != std::string_view::npos;
    return {activity == "Idle" ? std::string() : std::string(activity), failed ? colors::error : colors::text,
            DEFAULT_ACTIVITY_FONT};
}

// Values outside 0 to 1 are clamped first. nearbyint uses the current rounding mode, so under the
// default mode 0.125 gives 12.5, which rounds to 12.
int progress_percent(double progress) {
    const double percent = std::clamp(progress * 100, 0.0, 100.0);
    return static_cast<int>(std::nearbyint(percent));
}

CurrentFileDisplay current_file_display(std::string_view current_file) {
    if (current_file.empty()) return {"-", colors::muted};
    return {std::string(current_file), colors::text};
}

std::optional<EventLogEdit> EventLogText::update(std::vector<std::string> events) {
    // The fewest oldest shown lines whose removal leaves a start of the new events; none such when the
    // events do not continue the shown ones.
    std::size_t dropped = 0;
    // For example, shown [a,b,c] and events [b,c,d]: dropping 0 fails because a differs from b,
    // while dropping 1 matches [b,c] against the start of events. That keeps 2 lines, drops 1 and
    // appends d. Events [x] match nothing, so dropped reaches 3 and kept is 0.
    while (dropped < shown_.size() && !(shown_.size() - dropped <= events.size() &&
                                        std::equal(shown_.begin() + dropped, shown_.end(), events.begin())))
        ++dropped;
    const std::size_t kept = shown_.size() - dropped;
    // An identical list needs no edit.
    if (dropped == 0 && kept == events.size()) return std::nullopt;
    EventLogEdit edit;
    // When no shown line survives, the edit reports zero dropped and its lines replace everything.
    // This also covers the first non-empty update, when nothing has been shown yet.
    edit.rewrite = kept == 0;
    edit.dropped = edit.rewrite ? 0 : dropped;
    for (std::size_t i = kept; i < events.size(); ++i) edit.lines.push_back(event_line(events[i]));
    shown_ = std::move(events);
    return edit;
}

}  // namespace zelvo::gui
