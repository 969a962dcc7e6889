// The import of one file received over the DCC link: staged copy, model preparation, materials and
// clips, texture checks, model and texture uploads, the Studio job, and the result sent to the client.
#pragma once

#include "core/models.hpp"
#include "dcc/dcc_protocol.hpp"
#include "studio/studio_jobs.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
class BridgeMonitor;
class TaskGroup;
namespace importing {
class ImportService;
class ModelSource;
class StagingStore;
}  // namespace importing
namespace formats {
struct PbrMaterial;
}
}  // namespace zelvo

namespace zelvo::dcc {

// Roblox is asked for an operation's state this often, at most this many times.
inline constexpr double _poll_interval_seconds = 1.0;
inline constexpr int _max_operation_polls = 300;
// After a fully successful import the monitor returns to "Idle" this much later.
inline constexpr double _completion_reset_seconds = 3.0;

// How long the import waits between status requests to Roblox and for the Studio plugin. Tests
// shorten them; the bridge always runs with the defaults.
struct ImportTimings {
    double poll_interval_seconds = _poll_interval_seconds;
    double studio_wait_seconds = STUDIO_JOB_WAIT_SECONDS;
};

// The name a texture is uploaded under: the display name cut so that, with "_{material}_{kind}"
// appended, it has at most 50 characters (code points).
std::string _texture_upload_name(std::string_view display_name, std::size_t material_number, std::string_view kind);

// Used from the event loop; several imports may run at once and share only the collaborators.
class ImportPipeline {
public:
    // Without a Studio job store no job is created. Without a staging store the pipeline keeps its
    // own on the default staging folder. Staging, model preparation, extraction and texture
    // preparation run on `worker`; their effects keep the order they would have on the loop.
    ImportPipeline(importing::ImportService& service, const importing::ModelSource& source,
                   StudioJobStore* studio_jobs, BridgeMonitor& monitor, int texture_upload_concurrency,
                   double model_scale, importing::StagingStore* staging, boost::asio::any_io_executor worker,
                   ImportTimings timings = {});
    // Cancels pending completion resets.
    ~ImportPipeline();
    ImportPipeline(const ImportPipeline&) = delete;
    ImportPipeline& operator=(const ImportPipeline&) = delete;

    // The folder the staged copies go to, where transfers are spooled.
    const std::filesystem::path& staging_directory() const;

    // The whole import of one completed transfer; it always answers the client with import_complete
    // and file_loaded, unless the client had gone before file_transfer_complete could be sent.
    boost::asio::awaitable<void> _upload(WebSocketConnection& connection, TransferSession session);

private:
    struct Run;
    struct TextureUploads;
    // One prepared texture of material number `material_number` (from 1), and its asset id once uploaded.
    struct TextureJob {
        std::size_t material_number;
        std::string kind;
        ImageFile image;
        std::string asset_id;
    };

    boost::asio::awaitable<Json> _import(Run& run, TransferSession session);
    // Stages the received file under `name`: its spool, put in order, is named in the staging folder.
    boost::asio::awaitable<std::filesystem::path> _stage_download(std::string name, TransferSession session);
    boost::asio::awaitable<bool> _discard_staged(const std::optional<std::filesystem::path>& path);
    boost::asio::awaitable<OperationStatus> _wait_for_operation(OperationStatus status);
    // Checks every texture of every material against the size limit and fits it for upload, in
    // material order and kind order; records their notices. Releases the materials' own images.
    std::vector<TextureJob> _prepare_textures(std::vector<formats::PbrMaterial>& materials);
    boost::asio::awaitable<std::vector<TextureJob>> _upload_textures(const std::string& display_name,
                                                                     std::vector<TextureJob> jobs);
    boost::asio::awaitable<void> _upload_next_texture(TextureUploads& uploads);
    void _schedule_completion_reset(std::string file_name);
    boost::asio::awaitable<void> _completion_reset(std::string file_name);

    importing::ImportService& service_;
    const importing::ModelSource& source_;
    StudioJobStore* studio_jobs_;
    BridgeMonitor& monitor_;
    int texture_upload_concurrency_;
    double model_scale_;
    std::unique_ptr<importing::StagingStore> own_staging_;
    importing::StagingStore& staging_;
    boost::asio::any_io_executor worker_;
    ImportTimings timings_;
    // The completion resets; made on the first import, on the loop's executor.
    std::unique_ptr<TaskGroup> background_;
};

}  // namespace zelvo::dcc
