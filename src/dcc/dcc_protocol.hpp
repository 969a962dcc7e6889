// The DCC link's wire protocol with a Zelvo client: message framing, the transfer header, reassembly of
// a file from chunks, the reply payloads, the listener's bind hosts and Origin allow-list. No event loop.
#pragma once

#include "core/errors.hpp"
#include "dcc/transfer_spool.hpp"
#include "support/json_text.hpp"
#include "support/new_file.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::dcc {

inline constexpr const char* PROTOCOL_VERSION = "1.0.0";
inline constexpr std::array<std::string_view, 5> SUPPORTED_FORMATS = {"fbx", "glb", "obj", "zip", "gltf"};

// Message types, both directions.
inline constexpr std::string_view MESSAGE_HANDSHAKE = "handshake";
inline constexpr std::string_view MESSAGE_PING = "ping";
inline constexpr std::string_view MESSAGE_FILE_TRANSFER = "file_transfer";
inline constexpr std::string_view MESSAGE_HANDSHAKE_ACK = "handshake_ack";
inline constexpr std::string_view MESSAGE_PONG = "pong";
inline constexpr std::string_view MESSAGE_FILE_TRANSFER_ACK = "file_transfer_ack";
inline constexpr std::string_view MESSAGE_ERROR = "error";
inline constexpr std::string_view MESSAGE_FILE_TRANSFER_COMPLETE = "file_transfer_complete";
inline constexpr std::string_view MESSAGE_IMPORT_COMPLETE = "import_complete";
inline constexpr std::string_view MESSAGE_FILE_LOADED = "file_loaded";

inline constexpr int ERROR_MESSAGE_CODE = 1001;
inline constexpr int SIZE_LIMIT_STATUS = 413;
inline constexpr std::size_t MAX_TRANSFER_CHUNKS = 4096;
inline constexpr std::size_t MAX_FILE_ID_LENGTH = 128;
// Deeper JSON in a message is refused: legitimate messages nest two levels.
inline constexpr std::size_t MAX_MESSAGE_JSON_DEPTH = 128;
// The listener admits messages this much larger than the file byte limit (the header and slack).
inline constexpr std::int64_t MESSAGE_SIZE_ALLOWANCE = 65536;

// Failure activities, shared with the import pipeline and read by the window.
inline constexpr const char* IMPORT_FAILED_ACTIVITY = "Import Failed";
inline constexpr const char* SIZE_LIMIT_ACTIVITY = "Import Failed: file size exceeds the limit";
inline constexpr const char* SIZE_LIMIT_RETAINED_ACTIVITY = "Size Limit Exceeded: Model Retained";
inline constexpr const char* MESH_LIMIT_ACTIVITY = "Mesh Limit Exceeded";
inline constexpr const char* STUDIO_INSERTION_FAILED_RETAINED_ACTIVITY = "Studio Insertion Failed: Model Retained";

// The maker's web domain: the web studio is served from it or one of its subdomains.
inline constexpr std::string_view ZELVO_WEB_DOMAIN = "zelvo.com";
inline constexpr std::array<const char*, 2> DCC_LOOPBACK_BIND_HOSTS = {"127.0.0.1", "::1"};

// A whole-value, ASCII case-insensitive pattern for an Origin header value.
using OriginPattern = bool (*)(std::string_view origin);
// https://zelvo.com or https://<labels>.zelvo.com, no port, no path.
extern const OriginPattern DCC_ZELVO_ORIGIN;
// http(s)://localhost, 127.0.0.1 or [::1], optionally with :<digits>.
extern const OriginPattern DCC_LOOPBACK_ORIGIN;

// The listener's allow-list: no Origin header at all (a local program), or a value matching one of
// the patterns. A present but empty Origin matches nothing.
bool dcc_origin_allowed(std::optional<std::string_view> origin);

// The hosts the listener binds for the configured host: both loopback hosts for "localhost" and
// "127.0.0.1", else the host alone.
std::vector<std::string> _dcc_bind_hosts(const std::string& host);

// --- framing ---------------------------------------------------------------------------------------

// The index just past the closing brace of the first complete top-level JSON object, or -1. A byte
// scan with string and escape tracking; quotes toggle the string state before the first brace too.
std::ptrdiff_t find_json_end(std::string_view bytes);

// Parses one JSON value followed only by JSON white space, as the link reads it: no byte-order mark,
// nesting bounded by MAX_MESSAGE_JSON_DEPTH, and integers too wide for 64 bits kept as their digit text
// (a double would round them; every read of a message header treats both alike). Only what the link
// reads is built: of an object, its `type` and `payload`, and of an object payload, the six members of
// a transfer header, where a container is kept empty. The rest is checked but not kept, so memory
// follows the kept values rather than the message's breadth. Throws json_text::JsonParseError with the
// parser's description.
Json parse_message_json(std::string_view text);

struct DccMessage {
    Json header;             // always an object
    std::string_view chunk;  // the bytes after the header's closing brace, a view into the input
};

// Splits a binary message into its JSON header object and the trailing bytes. Throws BridgeError.
DccMessage parse_message(std::string_view bytes);

// The `type` member when it is a string, else "".
std::string_view message_type(const Json& message);

// --- transfers -------------------------------------------------------------------------------------

struct TransferHeader {
    std::string file_id;
    std::string file_name;
    std::string file_type;  // lower-cased, leading dots removed, one of SUPPORTED_FORMATS
    std::int64_t chunk_index = 0;
    std::int64_t chunk_total = 1;
    std::int64_t chunk_size = 0;
};

// Validates a "file_transfer" header object. Throws BridgeError (400).
TransferHeader parse_transfer(const Json& message);

// One file being received: its chunks go to a spool file as they arrive.
class TransferSession {
public:
    TransferSession(TransferHeader header, TransferSpool spool);

    const TransferHeader& header() const noexcept { return header_; }
    // Sum of the lengths of the stored chunks.
    std::int64_t size() const noexcept { return size_; }
    std::size_t received_chunks() const noexcept { return lengths_.size(); }

    // Stores one chunk (a repeated index replaces the earlier bytes); true once every index is held.
    // Throws BridgeError when the name, type or total changed (400) or the file would exceed the byte
    // limit (413); nothing is stored then.
    bool add(const TransferHeader& header, std::string_view chunk, std::int64_t byte_limit);

    // The received file, chunks in index order, not yet named (see TransferSpool::take_ordered). Throws
    // BridgeError unless every index is held, and std::filesystem::filesystem_error when the spool could
    // not be written.
    files::NewFile take_file() &&;

private:
    TransferHeader header_;
    TransferSpool spool_;
    std::map<std::int64_t, std::int64_t> lengths_;  // chunk index -> length of the bytes stored for it
    std::int64_t size_ = 0;
};

// The partial files of one connection, keyed by file id.
class TransferStore {
public:
    // Spools go in `spool_folder` (the staging folder, so that a complete file is staged by a rename).
    TransferStore(std::int64_t byte_limit, std::filesystem::path spool_folder,
                  std::size_t chunk_limit = MAX_TRANSFER_CHUNKS, const files::FileCalls& calls = files::FileCalls::system());

    // Adds a chunk; returns the completed session (taken out of the store) or nullopt while chunks are
    // missing. Throws BridgeError; a chunk refused for its count or size field opens no session.
    std::optional<TransferSession> add(const TransferHeader& header, std::string_view chunk);

    // Distinct chunk indexes held for the file, 0 when there is no session.
    std::size_t received_chunks(std::string_view file_id) const;

private:
    std::int64_t byte_limit_;
    std::filesystem::path spool_folder_;
    std::size_t chunk_limit_;
    const files::FileCalls* calls_;
    std::map<std::string, TransferSession, std::less<>> sessions_;
};

// --- replies and activities ------------------------------------------------------------------------

// The text of one outgoing message: {"type": ..., "payload": {...}} in the compact wire form.
std::string message_text(std::string_view type, Json payload);

Json file_transfer_ack_payload(const TransferHeader& header);
Json error_payload(std::string_view message);

// The activity after a failure: by error kind and status, and whether a staged copy was kept.
std::string_view _failure_activity(const BridgeError& error, bool retained);
std::string_view _failure_activity(int status, bool retained);

// The name a received file is staged under: the name itself when its last path component has an
// extension, else name + "." + the normalized type when that type is supported.
std::string _staging_file_name(std::string_view file_name, std::string_view file_type);

// Lower-cased with every leading "." removed: ".GLB" -> "glb".
std::string normalize_file_type(std::string_view file_type);

}  // namespace zelvo::dcc
