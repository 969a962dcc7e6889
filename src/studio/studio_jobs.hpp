// The queue between the import pipeline and the Roblox Studio plugin, and the plugin's poll bookkeeping.
#pragma once

#include "support/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// The lowest plugin protocol that receives jobs and counts as a live plugin.
inline constexpr int STUDIO_PROTOCOL_VERSION = 6;
// The highest protocol version a poll may announce.
inline constexpr int MAX_RECORDED_STUDIO_PROTOCOL = 100;
inline constexpr double STUDIO_JOB_WAIT_SECONDS = 120.0;
inline constexpr const char* STUDIO_JOB_READY_MESSAGE = "Ready for Roblox Studio";

enum class StudioJobState { ready, complete, failed };
std::string_view to_string(StudioJobState state);

// One version of a job. The store never edits a version it has handed out: a change makes a new
// version, so the fields and the JSON text of a version always agree and readers need no lock.
struct StudioJob {
    std::string id;  // 32 lower-case hex digits of a random (version 4) UUID
    std::string asset_id;
    std::string display_name;
    std::shared_ptr<const Json> materials;   // array; shared by every version of the job
    std::shared_ptr<const Json> animations;  // array of clips; shared likewise
    double scale = 1.0;
    StudioJobState state = StudioJobState::ready;
    std::string message = STUDIO_JOB_READY_MESSAGE;
    std::string created_at;  // UTC ISO 8601 with "+00:00"
    // The compact wire text of to_dict() in two pieces: the members every version shares, written once per
    // job (clips can make them tens of megabytes, and the plugin polls every second), then this version's
    // state, message and creation time, so a report from the plugin costs no rewrite of the clips.
    std::shared_ptr<const std::string> shared_text;
    std::shared_ptr<const std::string> version_text;

    // {"id", "assetId", "displayName", "materials", "animations", "scale", "state", "message", "createdAt"}
    Json to_dict() const;
};

using StudioJobPtr = std::shared_ptr<const StudioJob>;

class StudioJobStore {
public:
    // Raises the highest protocol version seen; outside 1..100 throws BridgeError (422).
    void record_poll(std::int64_t protocol);
    // Whether any poll has announced at least `minimum`.
    bool has_compatible_poll(int minimum = STUDIO_PROTOCOL_VERSION);

    StudioJobPtr create(std::string asset_id, std::string display_name, Json materials = Json::array(),
                        double scale = 1.0, Json animations = Json::array());
    // The oldest job still "ready", or null; its state is left as it is.
    StudioJobPtr next_ready();
    // The job, or null.
    StudioJobPtr get(std::string_view job_id);
    // Sets "complete" or "failed" and the plugin's message; the last report wins. Throws BridgeError
    // (404) for an unknown id.
    StudioJobPtr complete(std::string_view job_id, bool success, std::string message);

    // Looks at the job every 0.5 s on the event loop until it leaves "ready" or the time-out has passed,
    // then returns it (still "ready" after a time-out). Throws BridgeError (404) for an unknown id.
    boost::asio::awaitable<StudioJobPtr> wait(std::string job_id, double timeout_seconds = STUDIO_JOB_WAIT_SECONDS);

private:
    std::mutex mutex_;
    std::vector<StudioJobPtr> jobs_;  // in creation order; never removed
    std::int64_t highest_protocol_ = 0;
};

}  // namespace zelvo
