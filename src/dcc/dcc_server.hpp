// The DCC link's connection handler: framing, control messages, chunk acknowledgement, and one import
// task per completed file, owned by its connection.
#pragma once

#include "dcc/dcc_protocol.hpp"
#include "dcc/import_pipeline.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
class BridgeMonitor;
class StudioJobStore;
struct Settings;
}  // namespace zelvo

namespace zelvo::dcc {

// The import of one completed file. It runs as its own task on the event loop while the connection
// keeps receiving; the connection's handler waits for it before it returns.
using ImportTask = std::function<boost::asio::awaitable<void>(WebSocketConnection& connection, TransferSession completed)>;

class DccBridgeServer {
public:
    // How long a handshake waits for a live Studio plugin of a compatible protocol.
    static constexpr double _studio_handshake_timeout_seconds = 3.0;

    // The bridge's link: every completed file goes through the import pipeline. `studio_jobs` may be
    // null: every handshake is then answered as not ready, at once, and no Studio job is created.
    // Without a staging store the pipeline keeps its own on the default folder. Staging and the
    // CPU-heavy steps of an import run on `worker`; the writes of received chunks to their spool files
    // on `spool_writer`, which no long computation keeps busy, so that acks never wait for one.
    DccBridgeServer(importing::ImportService& service, const importing::ModelSource& model_source,
                    std::int64_t max_download_bytes, StudioJobStore* studio_jobs, BridgeMonitor& monitor,
                    int texture_upload_concurrency, double model_scale, importing::StagingStore* staging,
                    boost::asio::any_io_executor worker, boost::asio::any_io_executor spool_writer,
                    ImportTimings timings = {});
    // A link whose completed files go to `start_import` instead, for tests of the link itself; files
    // are spooled in `spool_folder` through `calls`, written on `spool_writer`.
    DccBridgeServer(std::int64_t max_download_bytes, std::filesystem::path spool_folder, BridgeMonitor& monitor,
                    StudioJobStore* studio_jobs, ImportTask start_import, boost::asio::any_io_executor spool_writer,
                    const files::FileCalls& calls = files::FileCalls::system());
    ~DccBridgeServer();

    // Serves one connection until it ends, then waits for the imports it started and clears the
    // monitor's DCC flag, whatever ended it; a failure that no error reply covers is rethrown after.
    boost::asio::awaitable<void> handle(WebSocketConnection& connection);
    // handle() in the listener's terms.
    WebSocketHandler handler();

    // The file names of the imports now running on every connection, in the order they started.
    std::vector<std::string> running_imports() const;
    // Cancels every running import, and every one that starts later, so that the connections end at
    // once; their staged copies stay.
    void stop_imports();

    // Sends one {"type", "payload"} message; throws WebSocketClosed when the connection has gone.
    static boost::asio::awaitable<void> _send(WebSocketConnection& connection, std::string_view type, Json payload);

private:
    struct Connection;

    // The receive loop; returns when the peer has gone.
    boost::asio::awaitable<void> _serve_messages(Connection& state);
    boost::asio::awaitable<void> _handle_message(Connection& state, const WebSocketMessage& message);
    boost::asio::awaitable<void> _handle_transfer(Connection& state, const TransferHeader& header, std::string_view chunk);
    boost::asio::awaitable<void> _handle_control(WebSocketConnection& connection, const Json& message);
    boost::asio::awaitable<bool> _wait_for_studio_plugin();
    boost::asio::awaitable<void> _report_failure(WebSocketConnection& connection, const std::string& text, int status);
    // Runs one import, listed in running_imports() meanwhile.
    boost::asio::awaitable<void> _run_listed(std::string file_name, boost::asio::awaitable<void> import);

    std::int64_t max_download_bytes_;
    std::filesystem::path spool_folder_;  // the staging folder: a received file is staged by a rename
    const files::FileCalls* calls_;
    // Chunk writes run here: a write can wait on the disk (the kernel throttles a fast writer once much
    // is dirty), and the loop must not wait with it.
    boost::asio::any_io_executor spool_writer_;
    BridgeMonitor& monitor_;
    StudioJobStore* studio_jobs_;
    std::unique_ptr<ImportPipeline> pipeline_;  // absent when imports go to an injected task
    ImportTask start_import_;
    std::list<Connection*> connections_;  // the connections being handled
    std::list<std::string> running_;      // file names of the running imports
    bool imports_stopped_ = false;
};

// The listener's settings for the DCC link: bind hosts for the configured host, the DCC port, the
// message limit (file byte limit + MESSAGE_SIZE_ALLOWANCE) and the Origin allow-list.
WebSocketOptions dcc_listener_options(const Settings& settings);

}  // namespace zelvo::dcc
