/*
 * Carries each upload to Roblox through RobloxAssetsClient and keeps the job store, the upload
 * history and the monitor's activity in step with it. import_model resolves the creator, downloads
 * the model, saves a staged copy on the worker executor and hands the file to import_file.
 * Operations still processing are parked in staged_operations_ so that a later upload_status that
 * sees them completed can delete the copy. History writes go through _record onto a strand on the
 * worker, so they run one at a time in the order they were awaited. staged_operations_ is read and
 * changed only in the coroutines, never inside the work sent to the worker.
 */
#include "importing/service.hpp"

#include "core/errors.hpp"
#include "core/monitor.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/retention.hpp"
#include "roblox/creator.hpp"
#include "roblox/roblox_client.hpp"
#include "support/time_format.hpp"
#include "support/worker.hpp"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zelvo::importing {
namespace asio = boost::asio;
namespace {

// An absent value becomes JSON null, so the member is still written, with null, rather than left
// out.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Completed and failed both count as final, so for either one upload_status answers from the job
// store without asking Roblox again.
bool is_final(JobState state) {
    return state != JobState::processing;
}

// Processing leaves the switch and reaches the trailing return, which also covers any value
// outside the listed enumerators.
const char* activity_for(JobState state) {
    switch (state) {
    case JobState::completed:
        return "Upload Complete";
    case JobState::failed:
        return "Upload Failed";
    case JobState::processing:
        break;
    }
    return "Processing Upload...";
}

// The members every history write of an operation carries.
Json outcome_members(const OperationStatus& status) {
    return Json{{"status", to_string(status.status)},
                {"assetId", optional_text(status.asset_id)},
                {"assetUrl", optional_text(status.asset_url)},
                {"error", optional_text(status.error)}};
}

}  // namespace

// history_writes_ is a strand made from worker_, so worker_ must be initialised first; the member
// order in the header declares worker_ before it.
ImportService::ImportService(const CreatorResolver& resolver, const ModelSource& source, RobloxAssetsClient& assets,
                             JobStore& jobs, UploadHistory& history, BridgeMonitor& monitor, StagingStore* staging,
                             asio::any_io_executor worker)
    : resolver_(resolver),
      source_(source),
      assets_(assets),
      jobs_(jobs),
      history_(history),
      monitor_(monitor),
      staging_(staging),
      worker_(std::move(worker)),
      history_writes_(asio::make_strand(worker_)) {}

asio::awaitable<OperationStatus> ImportService::import_model(ImportRequest request) {
    // Before the download, so that a creator problem fails at once.
    Creator creator = resolver_.resolve(&request);
    // Exceptions from fetch propagate unchanged, and at that point nothing has been staged yet.
    ModelFile model = co_await source_.fetch(request.model_url, request.format);

    std::optional<std::filesystem::path> staged;
    // The save runs on the worker because it writes to disk. The lambda captures model by
    // reference, which stays valid because this coroutine is suspended until the save returns.
    if (staging_ != nullptr) {
        std::string failure;
        try {
            staged = co_await on_worker(worker_, [staging = staging_, &model] {
                return staging->save(model.name, model.content);
            });
        } catch (const std::system_error& e) {
            // save throws std::filesystem::filesystem_error, which derives from std::system_error,
            // so a failed folder or file write lands here and becomes a BridgeError with status
            // 500. Other exceptions pass through unchanged.
            failure = "Could not save model to Staging: " + std::string(e.what());
        }
        if (!failure.empty()) {
            monitor_.record(failure);
            throw BridgeError(failure, 500);
        }
        // staged is engaged here, since save either returned a path or threw.
        monitor_.record("Staged model at " + staged->string());
    }

    OperationStatus status = co_await import_file(std::move(model), std::move(request.display_name),
                                                  std::move(request.description), std::move(creator));
    // There are three outcomes: completed deletes the copy now, processing parks it under the
    // operation id for upload_status to settle, and failed leaves it on disk.
    if (staged) {
        if (status.status == JobState::completed) {
            co_await _discard_staged(*staged);
        } else if (status.status == JobState::processing) {
            // insert_or_assign replaces any entry already held for the same operation id, so only
            // the newest path is kept.
            staged_operations_.insert_or_assign(status.operation_id, *staged);
        }
    }
    co_return status;
}

asio::awaitable<OperationStatus> ImportService::import_file(ModelFile model, std::string display_name,
                                                            std::string description, std::optional<Creator> creator) {
    // import_model always passes its creator in, so the resolver is asked only when a direct
    // caller passes none.
    const Creator owner = creator ? std::move(*creator) : resolver_.resolve();
    monitor_.set_activity("Uploading \"" + display_name + "\"...");

    std::optional<OperationStatus> created;
    // The activity is set to Upload Failed before the rethrow, so the window does not stay on
    // Uploading when create_model throws.
    try {
        created = co_await assets_.create_model(model, display_name, std::move(description), owner);
    } catch (...) {
        monitor_.set_activity("Upload Failed");
        throw;
    }
    // created is always engaged here, because the only way out of the try without a value is the
    // rethrow.
    const OperationStatus& status = *created;
    jobs_.put(status);

    // createdAt is taken after create_model returns, not when the import started.
    Json record{{"displayName", display_name},
                {"createdAt", time_format::iso_utc(std::chrono::system_clock::now())}};
    record.update(outcome_members(status));
    record["robloxUsername"] = optional_text(owner.username);
    record["creatorId"] = owner.id;
    // Awaiting the write means the status is returned only after its history record has been
    // written.
    co_await _record(status.operation_id, std::move(record));

    monitor_.set_activity(activity_for(status.status));
    co_return status;
}

asio::awaitable<OperationStatus> ImportService::upload_status(std::string operation_id) {
    // A final status already in the job store is returned as it is. _finish_staged_operation still
    // runs, and it does nothing once the entry has been removed.
    if (auto known = jobs_.get(operation_id); known && is_final(known->status)) {
        co_await _finish_staged_operation(*known);
        co_return *known;
    }
    OperationStatus status = co_await assets_.get_operation(operation_id);
    jobs_.put(status);
    // Every poll writes the outcome members to the history, even when the status has not changed.
    co_await _record(status.operation_id, outcome_members(status));
    // Only a final status changes the activity, so a poll that sees processing leaves Uploading in
    // place.
    if (is_final(status.status)) monitor_.set_activity(activity_for(status.status));
    co_await _finish_staged_operation(status);
    co_return status;
}

asio::awaitable<OperationStatus> ImportService::upload_texture(ImageFile image, std::string display_name) {
    // The resolver is asked on every call, and only the job store records the result.
    OperationStatus status = co_await assets_.create_image(image, std::move(display_name), resolver_.resolve());
    jobs_.put(status);
    co_return status;
}

asio::awaitable<void> ImportService::_record(std::string operation_id, Json values) {
    // Named first: GCC 12 destroys the captures of a lambda that is a temporary of the co_await twice.
    auto write = [&history = history_, operation_id = std::move(operation_id), values = std::move(values)] {
        history.upsert(operation_id, values);
    };
    // On the strand, the writes run one after another in the order _record was awaited. The lambda
    // owns the id and the values, so the write does not depend on this coroutine's frame.
    co_await on_worker(history_writes_, std::move(write));
}

asio::awaitable<void> ImportService::_finish_staged_operation(const OperationStatus& status) {
    if (!is_final(status.status)) co_return;
    const auto found = staged_operations_.find(status.operation_id);
    if (found == staged_operations_.end()) co_return;
    // The entry is moved out and erased before the await below, so a second status call that
    // arrives meanwhile finds nothing and cannot discard the same file twice.
    std::filesystem::path path = std::move(found->second);
    staged_operations_.erase(found);
    // A failed upload keeps its copy for the user to retry by hand.
    if (status.status == JobState::completed) co_await _discard_staged(std::move(path));
}

asio::awaitable<void> ImportService::_discard_staged(std::filesystem::path path) {
    if (staging_ == nullptr) co_return;
    // removed stays empty when discard threw. True means the file was deleted; false means it was
    // already gone, which is not logged.
    std::optional<bool> removed;
    std::string failure;
    try {
        removed = co_await on_worker(worker_, [staging = staging_, &path] { return staging->discard(path); });
    } catch (const std::system_error& e) {
        failure = e.what();
    } catch (const std::invalid_argument& e) {
        failure = e.what();
    }
    if (!removed) {
        monitor_.record("Could not remove staged model after successful import: " + failure);
    } else if (*removed) {
        monitor_.record("Removed staged model after successful import: " + path.string());
    }
}

}  // namespace zelvo::importing
