/*
 * Turns one fully received file into a Roblox import. _upload is the entry: it runs _import, turns
 * any failure except a closed connection into a failure payload, sends the result, and for a
 * completed success schedules a delayed monitor reset on a task group created on the first upload.
 * _import works in a fixed order: stage the spooled file, prepare the model and read its materials
 * and clips on the worker executor, upload the model and poll it, upload the textures with a
 * bounded number of concurrent uploaders, optionally create and wait for a Studio job, then build
 * the payload and decide whether the staged copy is discarded.
 */
#include "dcc/import_pipeline.hpp"

#include "core/errors.hpp"
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "formats/fbx_animations.hpp"
#include "formats/fbx_materials.hpp"
#include "formats/glb_animations.hpp"
#include "formats/glb_materials.hpp"
#include "importing/model_source.hpp"
#include "importing/name_rules.hpp"
#include "importing/retention.hpp"
#include "importing/service.hpp"
#include "support/worker.hpp"
#include "roblox/texture_limits.hpp"
#include "support/files.hpp"
#include "support/mapped_file.hpp"
#include "support/numbers.hpp"
#include "support/task_group.hpp"
#include "support/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zelvo::dcc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The answer for a failure that carries no text of its own.
constexpr const char* MODEL_UNREADABLE_MESSAGE = "Model could not be read.";
// The last fallback of display_name_of, used when the display name, the upload name and the
// received name all give an empty stem.
constexpr const char* DEFAULT_DISPLAY_NAME = "Zelvo Model";
// The limit _texture_upload_name keeps to by trimming the display name so that its suffix always
// fits whole.
constexpr std::size_t MAX_TEXTURE_UPLOAD_NAME_LENGTH = 50;
// read_contents checks these leading bytes, so a file typed as GLB whose bytes are not binary glTF
// yields no materials and no clips.
constexpr std::string_view GLB_MAGIC = "glTF";
// A material's images by texture kind, in the order they are checked, prepared and uploaded.
constexpr std::pair<std::string_view, std::optional<ImageFile> formats::PbrMaterial::*> TEXTURE_SLOTS[] = {
    {"color", &formats::PbrMaterial::color},
    {"normal", &formats::PbrMaterial::normal},
    {"metalness", &formats::PbrMaterial::metalness},
    {"roughness", &formats::PbrMaterial::roughness},
};

// The import's share of the progress bar; receiving the file took it up to 0.35.
constexpr double STAGING_PROGRESS = 0.38;
// The steps rise in order; after staging, the monitor bar is only set back to 0.0 on a failure or
// reset later to 1.0 on success.
constexpr double PREPARING_PROGRESS = 0.4;
constexpr double MATERIALS_PROGRESS = 0.45;
constexpr double MODEL_UPLOAD_PROGRESS = 0.5;
constexpr double MODEL_PROCESSING_PROGRESS = 0.55;
constexpr double TEXTURES_START_PROGRESS = 0.6;
// Texture progress spans TEXTURES_START_PROGRESS to TEXTURES_START_PROGRESS + TEXTURES_SHARE,
// which is 0.88, where STUDIO_PREPARING_PROGRESS continues; with 2 of 4 textures done the bar
// shows 0.6 + 0.28 * 2 / 4 = 0.74.
constexpr double TEXTURES_SHARE = 0.28;
constexpr double STUDIO_PREPARING_PROGRESS = 0.88;
constexpr double STUDIO_WAIT_PROGRESS = 0.92;

// The double is converted to the steady clock's duration, so 0.5 waits 500 ms; the timer runs on
// the executor of the awaiting coroutine.
asio::awaitable<void> sleep_seconds(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Elapsed seconds with one decimal place, for the monitor's timing records.
std::string seconds_since(Clock::time_point start) {
    return numbers::format_fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1);
}

// Present and not empty.
bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// An absent value becomes JSON null; a present one is sent as a string even when empty.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The label names the image in limit errors and preparation notices.
std::string texture_label(const ImageFile& image) {
    return "Texture \"" + image.name + "\"";
}

// The model's display name, else the stem of its upload name, else the stem of the received name.
std::string display_name_of(const ModelFile& model, std::string_view received_name) {
    // An empty display name falls through to the stems, just like an absent one.
    if (has_text(model.display_name)) return *model.display_name;
    if (const std::string_view stem = files::stem_of(model.name); !stem.empty()) return std::string(stem);
    std::string name(received_name);
    // Backslashes become slashes first, so a received name written with either separator is split
    // the same way by last_component.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (const std::string_view stem = files::stem_of(importing::names::last_component(name)); !stem.empty()) {
        return std::string(stem);
    }
    return DEFAULT_DISPLAY_NAME;
}

// clips starts as an empty JSON array, so a model without clips still hands an array to the Studio
// job.
struct ModelContents {
    std::vector<formats::PbrMaterial> materials;
    Json clips = Json::array();
};

// Materials first, then clips; only a GLB that is one by its bytes, and a binary or ASCII FBX, have any.
ModelContents read_contents(const ModelFile& model) {
    // Any other format, or a GLB without the magic bytes, leaves both members empty.
    ModelContents contents;
    std::vector<formats::AnimationClip> clips;
    if (model.format == ModelFormat::glb && model.content.starts_with(GLB_MAGIC)) {
        contents.materials = formats::extract_materials(model.content);
        clips = formats::extract_animations(model.content);
    } else if (model.format == ModelFormat::fbx) {
        contents.materials = formats::extract_fbx_materials(model.content, model.attachments);
        clips = formats::extract_fbx_animations(model.content);
    }
    // Clips are converted to JSON here, inside the worker task that calls read_contents, not on
    // the event loop.
    for (const formats::AnimationClip& clip : clips) contents.clips.push_back(formats::to_json(clip));
    return contents;
}

// What the Studio plugin needs to put one material's uploaded textures on the model's parts.
Json material_entry(const formats::PbrMaterial& material, Json textures, bool apply_to_all) {
    // Bindings are flattened: every binding's target names go into one list and each binding adds
    // one mesh part index, so the two lists need not be the same length.
    Json target_names = Json::array();
    Json mesh_part_indexes = Json::array();
    for (const formats::MaterialBinding& binding : material.bindings) {
        for (const std::string& name : binding.target_names) target_names.push_back(name);
        mesh_part_indexes.push_back(binding.mesh_part_index);
    }
    return Json{{"name", material.name},
                {"textures", std::move(textures)},
                {"alphaMode", material.alpha_mode},
                {"applyToAll", apply_to_all},
                {"targetNames", std::move(target_names)},
                {"meshPartIndexes", std::move(mesh_part_indexes)}};
}

// retainedPath and stagedPath carry the same value, null when the failure came before staging
// finished; code is the error's status code.
Json failure_payload(const TransferHeader& header, const BridgeError& error, const std::optional<fs::path>& staged) {
    const Json retained = staged ? Json(staged->string()) : Json(nullptr);
    return Json{{"fileId", header.file_id},       {"success", false},
                {"status", "failed"},             {"message", error.message()},
                {"errorMessage", error.message()}, {"code", error.status_code()},
                {"retainedPath", retained},       {"stagedPath", retained}};
}

// import_complete, then file_loaded with the same payload; a client that has gone misses both.
asio::awaitable<void> send_result(WebSocketConnection& connection, const Json& payload) {
    // Both sends share one try, so if the first fails because the client left, the second is not
    // attempted.
    try {
        co_await DccBridgeServer::_send(connection, MESSAGE_IMPORT_COMPLETE, payload);
        co_await DccBridgeServer::_send(connection, MESSAGE_FILE_LOADED, payload);
    } catch (const WebSocketClosed&) {
        // Nobody is left to tell.
    }
}

}  // namespace

// Example: display name "Oak Tree", material 2, kind "normal" gives the suffix "_2_normal" (9
// characters), leaving 41 for the name, so "Oak Tree_2_normal"; a suffix of 50 or more leaves room
// 0 and the name is the suffix alone. Truncation counts code points, so a multi-byte character is
// never split.
std::string _texture_upload_name(std::string_view display_name, std::size_t material_number, std::string_view kind) {
    const std::string suffix = "_" + std::to_string(material_number) + "_" + std::string(kind);
    const std::size_t room = suffix.size() < MAX_TEXTURE_UPLOAD_NAME_LENGTH ? MAX_TEXTURE_UPLOAD_NAME_LENGTH - suffix.size() : 0;
    return text::truncate_code_points(display_name, room) + suffix;
}

// Per-import state shared between _upload and _import; staged is set only once staging succeeds,
// and it decides both the failure activity and whether a retained path is reported.
struct ImportPipeline::Run {
    WebSocketConnection& connection;
    TransferHeader header;
    Clock::time_point started;
    std::optional<fs::path> staged;
};

// Shared by every uploader coroutine of one _upload_textures call: next is the index of the job to
// claim, completed counts finished uploads for progress; display_name refers to the string in
// _import's frame, which awaits all uploaders.
struct ImportPipeline::TextureUploads {
    const std::string& display_name;
    std::vector<TextureJob> jobs;
    std::size_t next = 0;
    std::size_t completed = 0;
};

// Concurrency below 1 is raised to 1. When no store is passed, a private one is created and
// staging_ refers to it, which needs own_staging_ initialised before staging_.
ImportPipeline::ImportPipeline(importing::ImportService& service, const importing::ModelSource& source,
                               StudioJobStore* studio_jobs, BridgeMonitor& monitor, int texture_upload_concurrency,
                               double model_scale, importing::StagingStore* staging, asio::any_io_executor worker,
                               ImportTimings timings)
    : service_(service),
      source_(source),
      studio_jobs_(studio_jobs),
      monitor_(monitor),
      texture_upload_concurrency_(std::max(texture_upload_concurrency, 1)),
      model_scale_(model_scale),
      own_staging_(staging == nullptr ? std::make_unique<importing::StagingStore>() : nullptr),
      staging_(staging == nullptr ? *own_staging_ : *staging),
      worker_(std::move(worker)),
      timings_(timings) {}

ImportPipeline::~ImportPipeline() = default;

const fs::path& ImportPipeline::staging_directory() const {
    return staging_.directory();
}

// The background group is made lazily with the executor of the first upload and keeps the
// completion-reset tasks alive after their imports return.
asio::awaitable<void> ImportPipeline::_upload(WebSocketConnection& connection, TransferSession session) {
    if (!background_) background_ = std::make_unique<TaskGroup>(co_await asio::this_coro::executor);
    // The header is copied out of the session before the session is moved into _import.
    Run run{connection, session.header(), Clock::now(), std::nullopt};
    Json payload;
    // A failure of any kind ends the import with an answer; one that is not a BridgeError counts as
    // invalid input (a damaged archive member, a broken document) with its own description.
    std::optional<BridgeError> failure;
    // Computed for a BridgeError inside its catch; for the other failures after the catches, once
    // the failure is built.
    std::string failure_activity;
    try {
        payload = co_await _import(run, std::move(session));
    } catch (const WebSocketClosed&) {
        // file_transfer_complete could not go out: the client left after its last chunk, and the
        // staged copy stays for the user.
        co_return;
    } catch (const BridgeError& error) {
        failure.emplace(error.message(), error.status_code());
        failure_activity = _failure_activity(error, run.staged.has_value());
    } catch (const std::exception& error) {
        // An exception with an empty what() gets the generic unreadable-model text instead of an
        // empty message.
        failure.emplace(*error.what() != '\0' ? error.what() : MODEL_UNREADABLE_MESSAGE);
    } catch (...) {
        failure.emplace(MODEL_UNREADABLE_MESSAGE);
    }
    // Every failure sets the monitor back to 0.0 with an activity that depends on whether the file
    // was staged.
    if (failure) {
        if (failure_activity.empty()) failure_activity = _failure_activity(*failure, run.staged.has_value());
        monitor_.record("Import failed: " + std::string(failure->message()));
        monitor_.set_progress(0.0, failure_activity);
        payload = failure_payload(run.header, *failure, run.staged);
    }
    // The result goes out for success and failure alike; a client that has gone just misses it.
    co_await send_result(connection, payload);
    // Only a completed success schedules the reset; a processing or timed-out result leaves the
    // monitor as _import set it.
    if (payload["success"] == true && payload["status"] == to_string(JobState::completed)) {
        _schedule_completion_reset(run.header.file_name);
    }
}

asio::awaitable<Json> ImportPipeline::_import(Run& run, TransferSession session) {
    const TransferHeader& header = run.header;
    const std::string& file_name = header.file_name;
    // The steps below must run in this order: later ones read the staged path, the prepared model
    // and the material list that earlier ones fill in.
    monitor_.set_progress(STAGING_PROGRESS, "Saving model to Staging", file_name);
    // The session's spooled file is handed to the staging store under the derived name; from here
    // on the staged copy is the only copy.
    run.staged = co_await _stage_download(_staging_file_name(file_name, header.file_type), std::move(session));
    Json transferred{{"fileId", header.file_id},
                     {"status", "importing"},
                     {"message", "File transfer complete, saved to Staging and uploading to Roblox..."}};
    // Sent only after staging; if the client has left, WebSocketClosed reaches _upload, which
    // returns without a result and keeps the staged copy.
    co_await DccBridgeServer::_send(run.connection, MESSAGE_FILE_TRANSFER_COMPLETE, std::move(transferred));
    monitor_.record("Starting import: " + file_name);

    const bool zip = header.file_type == "zip";
    monitor_.set_progress(PREPARING_PROGRESS, zip ? "Extracting ZIP archive" : "Preparing model", file_name);
    if (zip) monitor_.record("Extracting ZIP archive");
    // Read where it lies: the staged copy is the received file.
    ModelFile model = co_await on_worker(worker_, [&] {
        // The staged file is memory-mapped, so preparation reads it in place rather than loading
        // it into a buffer first.
        return source_.prepare(file_name, FileContent(MappedFile::open(*run.staged)), header.file_type);
    });
    // Computed after preparation, since the prepared model's display name and name come first in
    // the fallback order.
    const std::string display_name = display_name_of(model, file_name);

    monitor_.set_progress(MATERIALS_PROGRESS, "Reading model materials");
    // The lambdas capture locals by reference; the coroutine waits for each one to finish before
    // those locals go away.
    ModelContents contents = co_await on_worker(worker_, [&] { return read_contents(model); });
    if (const std::size_t count = contents.clips.size(); count > 0) {
        monitor_.record("Found " + std::to_string(count) + " animation clip" + (count == 1 ? "" : "s"));
    }
    // Preparation moves every image out of contents.materials, leaving each material its name,
    // alpha mode and bindings for material_entry below.
    std::vector<TextureJob> textures =
        co_await on_worker(worker_, [&] { return _prepare_textures(contents.materials); });

    monitor_.set_progress(MODEL_UPLOAD_PROGRESS, "Uploading model \"" + display_name + "\"");
    monitor_.record("Uploading model to Roblox");
    OperationStatus status = co_await service_.import_file(std::move(model), display_name);
    const Clock::time_point uploaded = Clock::now();
    // A model that completes at once skips the processing step of the bar.
    if (status.status == JobState::processing) {
        monitor_.set_progress(MODEL_PROCESSING_PROGRESS, "Roblox is processing the model");
    }
    // May still return processing when the poll limit runs out; completed is then false and no
    // textures are uploaded.
    status = co_await _wait_for_operation(std::move(status));
    monitor_.record("Model ready in " + seconds_since(uploaded) + "s");
    const bool completed = status.status == JobState::completed;

    Json entries = Json::array();
    // Textures are uploaded only for a completed model, so entries stays empty for a model still
    // processing or failed.
    if (completed) {
        monitor_.set_progress(TEXTURES_START_PROGRESS, "Model upload completed");
        const Clock::time_point textures_started = Clock::now();
        const std::size_t total = textures.size();
        if (total > 0) {
            // The note appears only when more than one upload may run at a time.
            const std::string note = texture_upload_concurrency_ == 1
                                         ? ""
                                         : " (" + std::to_string(texture_upload_concurrency_) + " concurrent)";
            monitor_.record("Uploading " + std::to_string(total) + " textures" + note);
        }
        textures = co_await _upload_textures(display_name, std::move(textures));
        // With exactly one material the plugin is told to apply it to every part.
        const bool apply_to_all = contents.materials.size() == 1;
        // Material numbers are 1-based, matching TextureJob::material_number; a material whose
        // images all were absent gets no entry. Example: material 2 with color and normal jobs
        // yields {"color": id, "normal": id}.
        for (std::size_t number = 1; number <= contents.materials.size(); ++number) {
            Json asset_ids = Json::object();
            for (const TextureJob& texture : textures) {
                if (texture.material_number == number) asset_ids[texture.kind] = texture.asset_id;
            }
            if (!asset_ids.empty()) {
                entries.push_back(material_entry(contents.materials[number - 1], std::move(asset_ids), apply_to_all));
            }
        }
        if (total > 0) monitor_.record("Textures ready in " + seconds_since(textures_started) + "s");
        monitor_.set_progress(STUDIO_PREPARING_PROGRESS, "Preparing Studio insertion");
    }

    StudioJobPtr job;
    // A Studio job needs a completed model with an asset id and a job store; otherwise job stays
    // null and the Studio fields are null.
    if (completed && has_text(status.asset_id) && studio_jobs_ != nullptr) {
        monitor_.record("Adding model to Roblox Studio");
        // The job's JSON text is written once, at creation: for many long clips that is tens of megabytes.
        job = co_await on_worker(worker_, [&] {
            return studio_jobs_->create(*status.asset_id, display_name, std::move(entries), model_scale_,
                                        std::move(contents.clips));
        });
        monitor_.set_progress(STUDIO_WAIT_PROGRESS, "Waiting for Roblox Studio");
        // wait returns the job's latest state; one still ready afterwards means the plugin did not
        // finish within studio_wait_seconds.
        job = co_await studio_jobs_->wait(job->id, timings_.studio_wait_seconds);
        switch (job->state) {
        case StudioJobState::complete:
            monitor_.record("Studio insertion complete");
            break;
        case StudioJobState::failed:
            monitor_.record("Studio insertion failed: " + job->message);
            break;
        case StudioJobState::ready:
            monitor_.record("Studio insertion timed out");
            break;
        }
    }

    // Precedence: Roblox's error text, then the completed text, else the still-processing text.
    const std::string message = has_text(status.error) ? *status.error
                                : completed            ? "Upload completed."
                                                       : "Upload is still processing; use upload-status to continue polling.";
    // success is false only for a failed operation, so a model still processing is reported as a
    // success.
    Json payload{{"fileId", header.file_id},
                 {"success", status.status != JobState::failed},
                 {"status", to_string(status.status)},
                 {"operationId", status.operation_id},
                 {"assetId", optional_text(status.asset_id)},
                 {"assetUrl", optional_text(status.asset_url)},
                 {"message", message},
                 {"studioJobId", job ? Json(job->id) : Json(nullptr)},
                 {"sceneInserted", job ? Json(job->state == StudioJobState::complete) : Json(nullptr)},
                 {"sceneMessage", job ? Json(job->message) : Json(nullptr)},
                 {"stagedPath", run.staged->string()}};
    // A Studio failure turns an uploaded model into a failed result with its own message.
    const bool studio_failed = job && job->state == StudioJobState::failed;
    if (studio_failed) {
        payload["success"] = false;
        payload["message"] = "Asset uploaded but Studio insertion failed: " + job->message;
    } else if (job && job->state == StudioJobState::ready) {
        payload["message"] = "Asset uploaded; Studio insertion timed out.";
        monitor_.set_progress(STUDIO_WAIT_PROGRESS, "Studio Insertion Timed Out");
    }

    const bool success = payload["success"] == true;
    // Only a full success discards the staged copy: completed, and either no Studio job or one
    // that completed.
    if (success && completed && (!job || job->state == StudioJobState::complete)) {
        monitor_.set_progress(1.0, "Import Complete");
        monitor_.record("Import completed in " + seconds_since(run.started) + "s");
        // Named first: GCC 12 miscompiles a co_await inside an if condition.
        const bool discarded = co_await _discard_staged(run.staged);
        if (discarded) payload["stagedPath"] = nullptr;
    } else if (!success) {
        // The model failed at Roblox or in Studio: its copy stays for the user to retry.
        payload["retainedPath"] = run.staged->string();
        monitor_.set_progress(0.0, studio_failed ? STUDIO_INSERTION_FAILED_RETAINED_ACTIVITY : IMPORT_FAILED_ACTIVITY);
        payload["errorMessage"] = payload["message"];
    }
    // Otherwise Roblox is still processing, or Studio did not answer in time: the monitor keeps its
    // state and the copy stays.
    co_return payload;
}

// Only a system_error is turned into a BridgeError with status 500, recorded first; any other
// exception reaches _upload unchanged.
asio::awaitable<fs::path> ImportPipeline::_stage_download(std::string name, TransferSession session) {
    std::string failure;
    try {
        const fs::path path = co_await on_worker(
            worker_, [&] { return staging_.adopt(name, std::move(session).take_file()); });
        monitor_.record("Staged model at " + path.string());
        co_return path;
    } catch (const std::system_error& error) {
        failure = "Could not save model to Staging: " + std::string(error.what());
    }
    monitor_.record(failure);
    throw BridgeError(failure, 500);
}

// True only when the store reports the file removed; a removal error is recorded and gives false,
// so stagedPath keeps its value.
asio::awaitable<bool> ImportPipeline::_discard_staged(const std::optional<fs::path>& path) {
    if (!path) co_return false;
    std::string failure;
    try {
        const bool removed = co_await on_worker(worker_, [&] { return staging_.discard(*path); });
        if (removed) monitor_.record("Removed staged model after successful import: " + path->string());
        co_return removed;
    } catch (const std::system_error& error) {
        failure = error.what();
    } catch (const std::invalid_argument& error) {
        failure = error.what();
    }
    monitor_.record("Could not remove staged model after successful import: " + failure);
    co_return false;
}

// Polls at most _max_operation_polls times, sleeping poll_interval_seconds before each; with an
// interval of 2 and 3 polls that is at most 6 seconds of sleeping, and the last status is returned
// whatever it is.
asio::awaitable<OperationStatus> ImportPipeline::_wait_for_operation(OperationStatus status) {
    for (int poll = 0; poll < _max_operation_polls && status.status == JobState::processing; ++poll) {
        co_await sleep_seconds(timings_.poll_interval_seconds);
        status = co_await service_.upload_status(status.operation_id);
    }
    co_return status;
}

// Jobs come out in material order, then slot order. Each material's raw images are all checked
// against the limit before any is prepared, and each prepared image is checked again, since
// preparation can change its size.
std::vector<ImportPipeline::TextureJob> ImportPipeline::_prepare_textures(std::vector<formats::PbrMaterial>& materials) {
    std::vector<TextureJob> jobs;
    for (std::size_t number = 1; number <= materials.size(); ++number) {
        formats::PbrMaterial& material = materials[number - 1];
        for (const auto& [kind, slot] : TEXTURE_SLOTS) {
            if (const std::optional<ImageFile>& image = material.*slot) {
                ensure_texture_upload_limit(image->content.size(), texture_label(*image));
            }
        }
        // Each image moves on into its prepared form, uncopied when it needs no change; the material
        // keeps its name, alpha mode and bindings.
        for (const auto& [kind, slot] : TEXTURE_SLOTS) {
            std::optional<ImageFile>& image = material.*slot;
            if (!image) continue;
            const std::string label = texture_label(*image);
            PreparedTexture prepared = prepare_texture_for_upload(std::move(*image), label);
            // The slot is emptied so the material holds no moved-from image.
            image.reset();
            ensure_texture_upload_limit(prepared.image.content.size(), label);
            if (prepared.notice) monitor_.record(*prepared.notice);
            // asset_id stays empty until the upload of this job completes.
            jobs.push_back(TextureJob{number, std::string(kind), std::move(prepared.image), {}});
        }
    }
    return jobs;
}

asio::awaitable<std::vector<ImportPipeline::TextureJob>> ImportPipeline::_upload_textures(const std::string& display_name,
                                                                                          std::vector<TextureJob> jobs) {
    // No texture means no task group and no uploader.
    if (jobs.empty()) co_return jobs;
    TextureUploads uploads{display_name, std::move(jobs)};
    // As many uploaders as permits, each taking the next texture in order: at most that many images
    // are in flight, from their upload until Roblox has processed them.
    TaskGroup uploaders(co_await asio::this_coro::executor, TaskGroup::OnFailure::cancel_others);
    // Example: concurrency 4 with 3 jobs starts 3 uploaders; concurrency 2 with 5 jobs starts 2,
    // each taking further jobs as it finishes one.
    const std::size_t permits = std::min(static_cast<std::size_t>(texture_upload_concurrency_), uploads.jobs.size());
    for (std::size_t i = 0; i < permits; ++i) uploaders.spawn(_upload_next_texture(uploads));
    co_await uploaders.wait();
    // With cancel_others, one failed upload cancels the rest and its exception ends the import.
    if (const std::exception_ptr failure = uploaders.first_failure()) std::rethrow_exception(failure);
    co_return std::move(uploads.jobs);
}

asio::awaitable<void> ImportPipeline::_upload_next_texture(TextureUploads& uploads) {
    const std::size_t total = uploads.jobs.size();
    // Each uploader takes the job at next and advances it before suspending on the upload, so the
    // next uploader to run takes the job after it.
    while (uploads.next < total) {
        TextureJob& job = uploads.jobs[uploads.next++];
        OperationStatus status = co_await service_.upload_texture(
            std::move(job.image), _texture_upload_name(uploads.display_name, job.material_number, job.kind));
        status = co_await _wait_for_operation(std::move(status));
        // A texture still processing after the poll limit counts as failed, as does one completed
        // without an asset id.
        if (status.status != JobState::completed || !has_text(status.asset_id)) {
            throw BridgeError("Failed to upload " + job.kind + " texture: " +
                              (has_text(status.error) ? *status.error : std::string("unknown error")));
        }
        job.asset_id = *status.asset_id;
        ++uploads.completed;
        // completed is shared, so the bar counts uploads finished by any uploader, not only this
        // one.
        monitor_.set_progress(TEXTURES_START_PROGRESS + TEXTURES_SHARE * static_cast<double>(uploads.completed) /
                                                            static_cast<double>(total),
                              "Uploading textures (" + std::to_string(uploads.completed) + "/" + std::to_string(total) + ")");
    }
}

// Reached only after _upload has created background_.
void ImportPipeline::_schedule_completion_reset(std::string file_name) {
    background_->spawn(_completion_reset(std::move(file_name)));
}

// The delay leaves the finished state on the monitor for _completion_reset_seconds before it is
// cleared.
asio::awaitable<void> ImportPipeline::_completion_reset(std::string file_name) {
    co_await sleep_seconds(_completion_reset_seconds);
    // The monitor resets only while this file is still the current one at 1.0.
    monitor_.reset_import(file_name);
}

}  // namespace zelvo::dcc
