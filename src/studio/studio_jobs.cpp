/*
 * Keeps the in-memory list of Studio import jobs and the highest plugin protocol seen in a poll.
 * Each job version is immutable and held behind a shared pointer. create() builds a job with its
 * JSON text already rendered, and complete() swaps in a new version with a compare-and-replace
 * loop. Readers (next_ready, get, wait) take the current pointer under the mutex and then read it
 * without the lock. wait() checks the store repeatedly on the coroutine's executor rather than
 * being signalled.
 */
#include "studio/studio_jobs.hpp"

#include "core/errors.hpp"
#include "support/time_format.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace zelvo {
namespace {

constexpr auto WAIT_STEP = std::chrono::milliseconds(500);

// 16 bytes from OpenSSL's random source become a version-4 UUID, written as 32 lower-case hex
// digits with no dashes.
std::string new_job_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The secure random source failed");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        // High nibble first: a byte 0xA7 becomes "a7".
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0F]);
    }
    return id;
}

// Call emit(key, value) for each member of the job JSON, in order: first those every version of the job
// shares, then those of one version. The one place that order is set.
template <class Emit>
void for_each_shared_member(const StudioJob& job, Emit&& emit) {
    emit("id", Json(job.id));
    emit("assetId", Json(job.asset_id));
    emit("displayName", Json(job.display_name));
    emit("materials", *job.materials);
    emit("animations", *job.animations);
    emit("scale", Json(job.scale));
}

template <class Emit>
void for_each_version_member(const StudioJob& job, Emit&& emit) {
    emit("state", Json(to_string(job.state)));
    emit("message", Json(job.message));
    emit("createdAt", Json(job.created_at));
}

// Writes the members as `{"k":v,...,` (the shared piece) or `"k":v,...}` (the version's piece), the arrays
// straight from the shared values instead of copying them into a whole object first.
std::shared_ptr<const std::string> text_piece(std::string out, const std::string_view end,
                                              const auto& for_each, const StudioJob& job) {
    bool first = true;
    // `first` puts commas only between members, and `end` supplies the joint. The shared piece
    // "{...," followed by the version piece "...}" therefore forms one complete JSON object.
    for_each(job, [&](const char* key, const Json& value) {
        if (!first) out.push_back(',');
        first = false;
        out += json_text::to_wire(Json(key));
        out.push_back(':');
        out += json_text::to_wire(value);
    });
    out += end;
    // The text is const behind a shared pointer, so later versions of the job can share the same
    // shared piece.
    return std::make_shared<const std::string>(std::move(out));
}

std::shared_ptr<const std::string> shared_text(const StudioJob& job) {
    return text_piece("{", ",", [](const StudioJob& j, auto&& emit) { for_each_shared_member(j, emit); }, job);
}

std::shared_ptr<const std::string> version_text(const StudioJob& job) {
    return text_piece("", "}", [](const StudioJob& j, auto&& emit) { for_each_version_member(j, emit); }, job);
}

BridgeError unknown_job(std::string_view job_id) {
    return BridgeError("Unknown Studio job: " + std::string(job_id), 404);
}

}  // namespace

std::string_view to_string(StudioJobState state) {
    switch (state) {
        case StudioJobState::ready: return "ready";
        case StudioJobState::complete: return "complete";
        case StudioJobState::failed: return "failed";
    }
    // Reached only for a value outside the three enumerators.
    return "ready";
}

Json StudioJob::to_dict() const {
    Json dict = Json::object();
    const auto add = [&dict](const char* key, const Json& value) { dict[key] = value; };
    for_each_shared_member(*this, add);
    for_each_version_member(*this, add);
    return dict;
}

void StudioJobStore::record_poll(std::int64_t protocol) {
    // The range is checked before the lock is taken. For example, a poll announcing 7 after 6
    // raises the record to 7, while a later 5 leaves it at 7.
    if (protocol < 1 || protocol > MAX_RECORDED_STUDIO_PROTOCOL)
        throw BridgeError("Studio protocol must be between 1 and 100.", 422);
    std::lock_guard lock(mutex_);
    highest_protocol_ = std::max(highest_protocol_, protocol);
}

bool StudioJobStore::has_compatible_poll(int minimum) {
    std::lock_guard lock(mutex_);
    // Nothing ever lowers the record, so a plugin that polled once with a high enough protocol
    // keeps counting as compatible.
    return highest_protocol_ >= minimum;
}

StudioJobPtr StudioJobStore::create(std::string asset_id, std::string display_name, Json materials, double scale,
                                    Json animations) {
    // Every field and both text pieces are filled in before the job is published under the lock,
    // so no reader can see a half-built job.
    auto job = std::make_shared<StudioJob>();
    job->id = new_job_id();
    job->asset_id = std::move(asset_id);
    job->display_name = std::move(display_name);
    job->materials = std::make_shared<const Json>(std::move(materials));
    job->animations = std::make_shared<const Json>(std::move(animations));
    job->scale = scale;
    job->created_at = time_format::iso_utc(std::chrono::system_clock::now());
    // Both pieces render the fields as they are at this moment. They must therefore come after
    // materials, animations, scale and created_at are set.
    job->shared_text = shared_text(*job);
    job->version_text = version_text(*job);
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    return job;
}

StudioJobPtr StudioJobStore::next_ready() {
    std::lock_guard lock(mutex_);
    // jobs_ is kept in creation order, so the first job found still in "ready" is the oldest.
    const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                 [](const StudioJobPtr& job) { return job->state == StudioJobState::ready; });
    return it == jobs_.end() ? nullptr : *it;
}

StudioJobPtr StudioJobStore::get(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const StudioJobPtr& job) { return job->id == job_id; });
    return it == jobs_.end() ? nullptr : *it;
}

StudioJobPtr StudioJobStore::complete(std::string_view job_id, bool success, std::string message) {
    // The new version's piece of text is written outside the lock; it replaces the version it was made
    // from only if no other report replaced that one meanwhile, else the report is applied again on top.
    for (;;) {
        const StudioJobPtr current = get(job_id);
        if (!current) throw unknown_job(job_id);
        // The copy shares the materials and animations arrays and shared_text. Only version_text
        // is rendered again.
        auto updated = std::make_shared<StudioJob>(*current);
        updated->state = success ? StudioJobState::complete : StudioJobState::failed;
        updated->message = message;
        updated->version_text = version_text(*updated);
        std::lock_guard lock(mutex_);
        // Matched by pointer. If another complete() replaced `current` after the get() above, it
        // is no longer in the list, and the loop retries on the newer version so that this report
        // is the last one applied.
        const auto it = std::find(jobs_.begin(), jobs_.end(), current);
        if (it != jobs_.end()) {
            *it = updated;
            return updated;
        }
    }
}

boost::asio::awaitable<StudioJobPtr> StudioJobStore::wait(std::string job_id, double timeout_seconds) {
    // A fractional time-out such as 0.25 s converts to steady_clock ticks. The deadline is fixed
    // once, when the wait starts.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        StudioJobPtr job = get(job_id);
        if (!job) throw unknown_job(job_id);
        // A job that has left "ready" returns at once. The deadline is only checked between steps,
        // so a timed-out wait can end up to one step after it.
        if (job->state != StudioJobState::ready || std::chrono::steady_clock::now() >= deadline) co_return job;
        timer.expires_after(WAIT_STEP);
        // Each step suspends the coroutine and leaves the event loop free to handle the report
        // that changes the job.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace zelvo
