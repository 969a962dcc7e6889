// The one path by which a model or a texture reaches Roblox: creator, upload, operation statuses, the
// upload history, the monitor's activity, and the staged copy of an HTTP import.
#pragma once

#include "core/models.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zelvo {
class BridgeMonitor;
class CreatorResolver;
class RobloxAssetsClient;
}  // namespace zelvo

namespace zelvo::importing {

class JobStore;
class ModelSource;
class StagingStore;
class UploadHistory;

inline constexpr const char* DEFAULT_MODEL_DESCRIPTION = "Created with Zelvo AI";

// Used from the event loop only; several imports may be in flight at once.
class ImportService {
public:
    // Without a staging store nothing is staged. Staging saves and discards, and the history's writes (in
    // the order of the changes), run on `worker`.
    ImportService(const CreatorResolver& resolver, const ModelSource& source, RobloxAssetsClient& assets,
                  JobStore& jobs, UploadHistory& history, BridgeMonitor& monitor, StagingStore* staging,
                  boost::asio::any_io_executor worker);

    // The HTTP import: creator, download, staged copy, upload. The copy goes once the upload has completed
    // (now, or when upload_status first sees it completed) and stays after a failure.
    boost::asio::awaitable<OperationStatus> import_model(ImportRequest request);

    // Uploads a prepared model and records it in the job store and the history. Without a creator the
    // resolver picks one.
    boost::asio::awaitable<OperationStatus> import_file(ModelFile model, std::string display_name,
                                                        std::string description = DEFAULT_MODEL_DESCRIPTION,
                                                        std::optional<Creator> creator = std::nullopt);

    // The latest status: a final one from the job store, else Roblox's answer.
    boost::asio::awaitable<OperationStatus> upload_status(std::string operation_id);

    // Uploads one image; no history, no activity.
    boost::asio::awaitable<OperationStatus> upload_texture(ImageFile image, std::string display_name);

private:
    boost::asio::awaitable<void> _finish_staged_operation(const OperationStatus& status);
    boost::asio::awaitable<void> _discard_staged(std::filesystem::path path);
    boost::asio::awaitable<void> _record(std::string operation_id, Json values);

    const CreatorResolver& resolver_;
    const ModelSource& source_;
    RobloxAssetsClient& assets_;
    JobStore& jobs_;
    UploadHistory& history_;
    BridgeMonitor& monitor_;
    StagingStore* staging_;
    boost::asio::any_io_executor worker_;
    boost::asio::any_io_executor history_writes_;  // a strand on worker_
    // HTTP imports still processing when import_model returned: operation id -> staged copy.
    std::map<std::string, std::filesystem::path, std::less<>> staged_operations_;
};

}  // namespace zelvo::importing
