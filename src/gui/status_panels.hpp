// What the status, progress and log panels show, decided from the monitor, the locale and the sign-in:
// the three connection nodes and their drawing geometry, the activity line, the progress and the log.
#pragma once

#include "core/monitor.hpp"
#include "gui/window_style.hpp"
#include "localization/localization.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::gui {

// The window's texts in its current locale: the template of a key formatted with named values.
class Translator {
public:
    using Lookup = std::function<std::string(std::string_view key, const localization::TemplateValues& values)>;
    explicit Translator(Lookup lookup) : lookup_(std::move(lookup)) {}
    std::string operator()(std::string_view key, const localization::TemplateValues& values = {}) const {
        return lookup_(key, values);
    }

private:
    Lookup lookup_;
};

inline constexpr std::string_view NODE_CONNECTED = "connected";
inline constexpr std::string_view NODE_DISCONNECTED = "disconnected";

// The three nodes (Zelvo Studio, Bridge, Roblox Studio): their states and their status keys.
struct ConnectionFlow {
    std::array<std::string_view, 3> states;
    std::array<std::string_view, 3> status_keys;
    bool operator==(const ConnectionFlow&) const = default;
};

std::array<std::string_view, 3> connection_flow_states(const BridgeSnapshot& snapshot, bool signed_in);
std::array<std::string_view, 3> connection_status_texts(const BridgeSnapshot& snapshot, bool signed_in);
ConnectionFlow connection_flow(const BridgeSnapshot& snapshot, bool signed_in);

struct NodeColors {
    std::string_view fill, outline, label, status, icon;
};
NodeColors node_colors(std::string_view state);

// Where the canvas puts the nodes for its current width (never laid out narrower than 480).
struct FlowGeometry {
    static constexpr double CENTRE_Y = 30, RADIUS = 22, SIDE_MARGIN = 68, CONNECTOR_INSET = 30;
    static constexpr double LABEL_Y = 72, STATUS_Y = 96;
    static constexpr int MIN_WIDTH = 480, MIN_WRAP = 110;
    double gap;
    std::array<double, 3> centres;
    int wrap;  // label and status texts wrap at this width
};
FlowGeometry flow_geometry(int canvas_width);

struct ActivityDisplay {
    std::string text;
    std::string_view color;
    FontSpec font;
    bool operator==(const ActivityDisplay&) const = default;
};

// The activity line: the three retained-model failures translated with the staging-folder line, any
// other activity as it is ("Idle" as nothing), in the error colour when it reports a failure.
ActivityDisplay activity_display(std::string_view activity, const Translator& translate);

// The percentage shown for a progress of 0 to 1: rounded to the nearest whole number, ties to even.
int progress_percent(double progress);

struct CurrentFileDisplay {
    std::string text;
    std::string_view color;
};
CurrentFileDisplay current_file_display(std::string_view current_file);

// How the shown event log becomes the current one. The monitor appends events and drops the oldest, so a
// tick usually drops a line at the top and adds one at the bottom rather than rewriting all 100.
struct EventLogEdit {
    bool rewrite = false;            // replace the whole text by `lines`
    std::size_t dropped = 0;         // otherwise remove this many lines at the top...
    std::vector<std::string> lines;  // ...and append these
    bool operator==(const EventLogEdit&) const = default;
};

// The event log as shown, one line per event: line breaks inside an event become line separators
// (U+2028), which the text area shows as breaks within the event's line, so that dropping N events
// drops exactly N lines.
class EventLogText {
public:
    // The edit that shows `events`, or nothing when they are those shown last. Events that continue the
    // shown ones (the shown list without some oldest entries, then new ones) give a drop and an append;
    // any other list (a cleared log, more new events than the log keeps) is rewritten whole.
    std::optional<EventLogEdit> update(std::vector<std::string> events);

private:
    std::vector<std::string> shown_;
};

}  // namespace zelvo::gui
