/*
 * Serves the DCC WebSocket link: each connection's messages are received in order, each failed
 * message is answered with an error reply, and the connection carries on. Text messages and
 * non-transfer binary headers go to _handle_control, which answers handshake and ping. Transfer
 * chunks are added to the connection's TransferStore on the spool writer executor, acknowledged,
 * and a completed file is passed to start_import_ as a task in the connection's TaskGroup.
 * connections_ and running_ let stop_imports cancel imports and running_imports list them. A
 * connection's state lives until its imports end.
 */
#include "dcc/dcc_server.hpp"

#include "core/config.hpp"
#include "core/monitor.hpp"
#include "studio/studio_jobs.hpp"
#include "support/numbers.hpp"
#include "support/task_group.hpp"
#include "support/worker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>

namespace zelvo::dcc {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often the handshake re-checks whether the Studio plugin is online.
constexpr auto PLUGIN_CHECK_INTERVAL = std::chrono::milliseconds(50);
// The receive buffer is kept for the next message up to this size: above a chunk and its header, which
// clients send at 1 MiB.
constexpr std::size_t MAX_KEPT_MESSAGE_BUFFER = 8 << 20;
// Receiving takes the first 35 % of an import's progress.
constexpr double RECEIVE_PROGRESS_SHARE = 0.35;

// With studio_ready false, the payload reports the waiting state and a message asking for action,
// and omits the Studio protocol version.
Json handshake_ack_payload(bool studio_ready) {
    Json payload = {
        {"success", true},
        {"clientName", "Roblox"},
        {"dccVersion", "Roblox Open Cloud"},
        {"pluginVersion", PROTOCOL_VERSION},
        {"protocolVersion", PROTOCOL_VERSION},
        {"bridgeConnected", true},
        {"connected", studio_ready},
        {"studioConnected", studio_ready},
    };
    if (studio_ready) {
        payload["studioProtocolVersion"] = STUDIO_PROTOCOL_VERSION;
        payload["connectionState"] = "connected";
        payload["actionRequired"] = false;
    } else {
        payload["connectionState"] = "waiting_for_roblox_studio";
        payload["actionRequired"] = true;
        payload["message"] =
            "Roblox Studio is not connected. Start Roblox Studio, open the Zelvo Bridge plugin, turn Auto on and allow "
            "HTTP requests. Zelvo Studio will remain disconnected until the plugin is paired.";
    }
    return payload;
}

Clock::duration seconds(double value) {
    // Converts fractional seconds to the clock's own unit, e.g. 2.5 becomes 2500 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// What one connection's handler keeps: partial files, when each file's first chunk came, and the
// imports the connection started.
struct DccBridgeServer::Connection {
    // A reference; the WebSocketConnection outlives the handler that holds this state.
    WebSocketConnection& socket;
    TransferStore transfers;
    // Keyed by file id and written on the first chunk, then read and erased when the file
    // completes, to log the receive time.
    std::map<std::string, Clock::time_point, std::less<>> started;
    // Import tasks run on the handler's executor; handle waits for all of them before the state
    // goes.
    TaskGroup imports;
};

DccBridgeServer::DccBridgeServer(importing::ImportService& service, const importing::ModelSource& model_source,
                                 std::int64_t max_download_bytes, StudioJobStore* studio_jobs, BridgeMonitor& monitor,
                                 int texture_upload_concurrency, double model_scale, importing::StagingStore* staging,
                                 asio::any_io_executor worker, asio::any_io_executor spool_writer,
                                 ImportTimings timings)
    : DccBridgeServer(max_download_bytes, {}, monitor, studio_jobs, {}, std::move(spool_writer)) {
    // The pipeline is owned by pipeline_, and the lambda below captures its raw pointer. So
    // start_import_ is valid only as long as this server exists.
    pipeline_ = std::make_unique<ImportPipeline>(service, model_source, studio_jobs, monitor, texture_upload_concurrency,
                                                 model_scale, staging, std::move(worker), timings);
    // Replaces the empty folder passed to the delegating constructor, so spools are created in the
    // staging directory.
    spool_folder_ = pipeline_->staging_directory();
    start_import_ = [pipeline = pipeline_.get()](WebSocketConnection& connection, TransferSession completed) {
        return pipeline->_upload(connection, std::move(completed));
    };
}

// Takes the import step as a callable, so the link can run without an ImportPipeline.
DccBridgeServer::DccBridgeServer(std::int64_t max_download_bytes, std::filesystem::path spool_folder,
                                 BridgeMonitor& monitor, StudioJobStore* studio_jobs, ImportTask start_import,
                                 asio::any_io_executor spool_writer, const files::FileCalls& calls)
    : max_download_bytes_(max_download_bytes),
      spool_folder_(std::move(spool_folder)),
      calls_(&calls),
      spool_writer_(std::move(spool_writer)),
      monitor_(monitor),
      studio_jobs_(studio_jobs),
      start_import_(std::move(start_import)) {}

DccBridgeServer::~DccBridgeServer() = default;

WebSocketHandler DccBridgeServer::handler() {
    // Captures `this`, so the server must outlive every connection the handler serves.
    return [this](WebSocketConnection& connection) { return handle(connection); };
}

asio::awaitable<void> DccBridgeServer::handle(WebSocketConnection& connection) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The state lives in this coroutine frame, and every import task refers to it through the
    // socket and the TaskGroup.
    Connection state{connection, TransferStore(max_download_bytes_, spool_folder_, MAX_TRANSFER_CHUNKS, *calls_), {},
                     TaskGroup(executor)};
    // The list entry is what lets stop_imports reach this connection's imports.
    const auto listed = connections_.insert(connections_.end(), &state);
    // However the connection ends (the peer left, a failure no reply covers, the handler was cancelled),
    // its imports are waited for before the state they use goes, and the link counts as disconnected.
    std::exception_ptr ended_by;
    try {
        co_await _serve_messages(state);
    } catch (...) {
        ended_by = std::current_exception();
    }
    // Imports are not cancelled with their connection; it ends only when they have.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await state.imports.wait();
    connections_.erase(listed);
    monitor_.set_dcc_connected(false);
    // The original failure or cancellation propagates only after cleanup.
    if (ended_by) std::rethrow_exception(ended_by);
}

asio::awaitable<void> DccBridgeServer::_serve_messages(Connection& state) {
    try {
        // One buffer for every message: memory the network has written into once is cheap to fill again,
        // fresh memory is not.
        WebSocketMessage message;
        for (;;) {
            // Reusing `message` means its buffer is overwritten, so any view into it must be
            // finished with by the end of this iteration.
            co_await state.socket.receive(message);
            // A close ends the loop normally; imports already spawned keep running.
            if (message.kind == WebSocketMessage::Kind::closed) co_return;
            // A failed message is answered and the connection goes on; the reply goes out after the
            // catch block, as a coroutine cannot wait inside one.
            std::optional<std::pair<std::string, int>> failure;
            try {
                co_await _handle_message(state, message);
            } catch (const BridgeError& error) {
                failure.emplace(error.message(), error.status_code());
            } catch (const json_text::JsonParseError& error) {
                // Raised by parse_message_json for text messages; it is answered as a 400.
                failure.emplace(error.what(), 400);
            }
            if (failure) co_await _report_failure(state.socket, failure->first, failure->second);
            // A rare large message does not keep its storage for the rest of the connection.
            if (message.data.capacity() > MAX_KEPT_MESSAGE_BUFFER) message.data = ByteBuffer();
        }
    } catch (const WebSocketClosed&) {
        // The peer left while a reply was going out: the connection has ended.
    }
}

asio::awaitable<void> DccBridgeServer::_handle_message(Connection& state, const WebSocketMessage& message) {
    if (message.kind == WebSocketMessage::Kind::text) {
        // A text message must be entirely JSON; it never carries a chunk.
        co_await _handle_control(state.socket, parse_message_json(message.data.view()));
        co_return;
    }
    const DccMessage parsed = parse_message(message.data.view());
    if (message_type(parsed.header) != MESSAGE_FILE_TRANSFER) {
        // A binary message whose type is not file_transfer is handled like text, and its trailing
        // bytes are ignored.
        co_await _handle_control(state.socket, parsed.header);
        co_return;
    }
    co_await _handle_transfer(state, parse_transfer(parsed.header), parsed.chunk);
}

asio::awaitable<void> DccBridgeServer::_handle_transfer(Connection& state, const TransferHeader& header,
                                                        std::string_view chunk) {
    const std::string& name = header.file_name;
    // Zero means no session exists for this id, which also holds after a previous file with the
    // same id completed.
    if (state.transfers.received_chunks(header.file_id) == 0) {
        state.started.insert_or_assign(header.file_id, Clock::now());
        monitor_.set_progress(0.0, "Receiving " + name, name);
        monitor_.record("Receiving " + name);
    }

    // The message that holds `chunk` is not read into again before the write is done.
    std::optional<TransferSession> completed =
        co_await on_worker(spool_writer_, [&] { return state.transfers.add(header, chunk); });
    // A completed session has left the store, where the count would read 0, so the total is used
    // instead.
    const std::int64_t received = completed ? header.chunk_total
                                            : static_cast<std::int64_t>(state.transfers.received_chunks(header.file_id));
    // Example: 3 of 10 chunks gives 0.35 * 3 / 10 = 0.105.
    monitor_.set_progress(RECEIVE_PROGRESS_SHARE * static_cast<double>(received) / static_cast<double>(header.chunk_total),
                          "Receiving chunks (" + std::to_string(received) + "/" + std::to_string(header.chunk_total) + ")");
    // Every accepted chunk is acknowledged, including the last, before the import is spawned.
    co_await _send(state.socket, MESSAGE_FILE_TRANSFER_ACK, file_transfer_ack_payload(header));
    if (!completed) co_return;

    // The fallback applies when no start time was recorded for this id.
    Clock::time_point started = Clock::now();
    if (const auto it = state.started.find(header.file_id); it != state.started.end()) {
        started = it->second;
        state.started.erase(it);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    monitor_.record("Transfer received in " + numbers::format_fixed(elapsed, 1) + "s");
    std::string file_name = completed->header().file_name;
    state.imports.spawn(_run_listed(std::move(file_name), start_import_(state.socket, std::move(*completed))));
    // An import spawned after stop_imports is cancelled at once, since the loop there only reached
    // tasks that already existed.
    if (imports_stopped_) state.imports.cancel_all();
}

asio::awaitable<void> DccBridgeServer::_run_listed(std::string file_name, asio::awaitable<void> import) {
    const auto listed = running_.insert(running_.end(), std::move(file_name));
    // The destructor runs whether the import finishes, throws or is cancelled, so the name never
    // stays listed. running_ is a list, so the iterator stays valid while other names are added or
    // removed.
    struct Unlist {
        std::list<std::string>& running;
        std::list<std::string>::iterator it;
        ~Unlist() { running.erase(it); }
    } unlist{running_, listed};
    co_await std::move(import);
}

std::vector<std::string> DccBridgeServer::running_imports() const {
    return {running_.begin(), running_.end()};
}

void DccBridgeServer::stop_imports() {
    // The flag covers imports not yet spawned; the loop covers those already running.
    imports_stopped_ = true;
    for (Connection* connection : connections_) connection->imports.cancel_all();
}

asio::awaitable<void> DccBridgeServer::_handle_control(WebSocketConnection& connection, const Json& message) {
    if (!message.is_object()) throw BridgeError("Message JSON must be an object.");
    const std::string_view type = message_type(message);
    if (type == MESSAGE_HANDSHAKE) {
        monitor_.set_dcc_connected(true);
        // With no job store, the handshake answers not ready at once instead of waiting.
        const bool ready = studio_jobs_ != nullptr && co_await _wait_for_studio_plugin();
        if (ready) {
            monitor_.set_activity("Connected");
        } else {
            monitor_.set_activity("Waiting for Roblox Studio");
            monitor_.record("Waiting for Roblox Studio plugin");
        }
        co_await _send(connection, MESSAGE_HANDSHAKE_ACK, handshake_ack_payload(ready));
    } else if (type == MESSAGE_PING) {
        co_await _send(connection, MESSAGE_PONG, Json::object());
    }
}

asio::awaitable<bool> DccBridgeServer::_wait_for_studio_plugin() {
    // The timeout is read when the handshake starts.
    const Clock::time_point deadline = Clock::now() + seconds(_studio_handshake_timeout_seconds);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (monitor_.studio_plugin_online() && studio_jobs_->has_compatible_poll()) co_return true;
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return false;
        // The last wait is cut to the time left, so the check never sleeps past the deadline.
        timer.expires_after(std::min<Clock::duration>(PLUGIN_CHECK_INTERVAL, left));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> DccBridgeServer::_report_failure(WebSocketConnection& connection, const std::string& text,
                                                       int status) {
    monitor_.record("Transfer error: " + text);
    // Progress goes back to zero, and the activity is chosen from the status with no retained
    // copy.
    monitor_.set_progress(0.0, std::string(_failure_activity(status, false)));
    co_await _send(connection, MESSAGE_ERROR, error_payload(text));
}

asio::awaitable<void> DccBridgeServer::_send(WebSocketConnection& connection, std::string_view type, Json payload) {
    co_await connection.send_text(message_text(type, std::move(payload)));
}

WebSocketOptions dcc_listener_options(const Settings& settings) {
    WebSocketOptions options;
    options.hosts = _dcc_bind_hosts(settings.host);
    options.port = static_cast<std::uint16_t>(settings.dcc_port);
    // Example: a 100 MiB file limit admits messages up to 100 MiB + 64 KiB, the room for a chunk's
    // JSON header.
    options.max_message_bytes = static_cast<std::size_t>(settings.max_download_bytes + MESSAGE_SIZE_ALLOWANCE);
    options.origin_allowed = dcc_origin_allowed;
    return options;
}

}  // namespace zelvo::dcc
