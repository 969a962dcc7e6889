/*
 * Decides which Origin values may open the DCC link, splits each incoming message into a JSON
 * header and trailing chunk bytes, and turns a transfer header into a checked TransferHeader.
 * Binary messages go through find_json_end, then parse_message_json, whose MessageReader builds
 * only the `type`, the `payload` and the six header members. parse_transfer converts those members
 * with to_text and to_integer. TransferStore keeps one TransferSession per file id; each session
 * writes chunks to its spool and reports when every index is held. The store then hands the
 * session out and drops it. The rest builds reply payloads, failure activities and staging names.
 */
#include "dcc/dcc_protocol.hpp"

#include "support/files.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::dcc {
namespace {

// A value shorter than the prefix fails before any comparison, so the substr never reaches past
// its end.
bool starts_with_ascii_ci(std::string_view value, std::string_view prefix) {
    return value.size() >= prefix.size() && text::ascii_iequals(value.substr(0, prefix.size()), prefix);
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "" or one or more "label." where each label is ASCII letters, digits and hyphens.
bool is_subdomain_prefix(std::string_view labels) {
    while (!labels.empty()) {
        const std::size_t dot = labels.find('.');
        // A leading dot means an empty label, and a last label with no dot after it is refused. So
        // "cdn.eu." passes and "cdn" fails.
        if (dot == 0 || dot == std::string_view::npos) return false;
        const std::string_view label = labels.substr(0, dot);
        // Underscores and any non-ASCII byte make the label fail.
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
        labels.remove_prefix(dot + 1);
    }
    return true;
}

bool matches_zelvo_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (!starts_with_ascii_ci(origin, scheme)) return false;
    const std::string_view host = origin.substr(scheme.size());
    // A host shorter than the domain cannot end with it, and the subtraction below would otherwise
    // wrap.
    if (host.size() < ZELVO_WEB_DOMAIN.size()) return false;
    const std::size_t split = host.size() - ZELVO_WEB_DOMAIN.size();
    return text::ascii_iequals(host.substr(split), ZELVO_WEB_DOMAIN) && is_subdomain_prefix(host.substr(0, split));
}

bool matches_loopback_origin(std::string_view origin) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_ascii_ci(origin, scheme)) continue;
        const std::string_view authority = origin.substr(scheme.size());
        for (const std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
            if (!starts_with_ascii_ci(authority, host)) continue;
            const std::string_view port = authority.substr(host.size());
            if (port.empty() || (port[0] == ':' && text::is_ascii_digits(port.substr(1)))) return true;
        }
    }
    return false;
}

// The members of a transfer header, the only payload members the link reads.
constexpr std::array<std::string_view, 6> HEADER_KEYS = {"fileId",     "fileName",   "fileType",
                                                         "chunkIndex", "chunkTotal", "chunkSize"};

// Builds the part of a message that the link reads: the top-level value, of an object only `type` and
// `payload`, and of an object payload only the header members. A container where the link expects a
// string or a number is kept empty, as it fails the conversion all the same. Everything else is walked
// without being built, so a message costs memory for the values kept, however many others it holds.
// Integers too wide for 64 bits keep their digits; nesting deeper than MAX_MESSAGE_JSON_DEPTH is refused.
class MessageReader final : public nlohmann::json_sax<Json> {
public:
    // The top-level value; an object here holds at most `type` and `payload`.
    Json result;
    // Set by parse_error or by the depth check, and used as the message of the thrown
    // JsonParseError.
    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t& lexeme) override {
        // The library reports an integer literal too wide for 64 bits as a float. Keeping its
        // lexeme stores the exact digits as a string, and a real fraction or exponent stays a
        // double.
        const bool integer_literal = lexeme.find_first_of(".eE") == string_t::npos;
        return integer_literal ? put(lexeme) : put(value);
    }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; }  // never produced by the JSON reader
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        // Keys inside a walked-but-unbuilt container pick no slot.
        if (skipped_ > 0) return true;
        // Kept objects are the message itself (depth 1) and its payload (depth 2).
        const bool read = open_.size() == 1 ? name == "type" || name == "payload"
                                            : std::find(HEADER_KEYS.begin(), HEADER_KEYS.end(), name) != HEADER_KEYS.end();
        // operator[] makes the member at once as null, and the value that follows overwrites it. A
        // repeated key reuses the same member, so the last value wins.
        slot_ = read ? &(*open_.back())[name] : nullptr;
        // Only a `payload` member directly in the message may open a built object one level down.
        slot_is_payload_ = open_.size() == 1 && name == "payload";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest describes the error.
        const std::string_view what = e.what();
        const std::size_t tag_end = what.find("] ");
        // When the library text has no tag, it is kept whole.
        error = tag_end == std::string_view::npos ? what : what.substr(tag_end + 2);
        return false;
    }

private:
    // Where the value now being read goes: null when it is not read.
    Json* target() {
        if (skipped_ > 0) return nullptr;
        // At the top level the value goes to `result`; inside a built object it goes to the slot
        // chosen by the last key.
        return open_.empty() ? &result : slot_;
    }
    template <class Value>
    bool put(Value&& value) {
        if (Json* place = target()) *place = Json(std::forward<Value>(value));
        return true;
    }
    bool open(Json container) {
        // Both built and skipped levels count, so depth is limited even for parts that are never
        // built.
        if (open_.size() + skipped_ >= MAX_MESSAGE_JSON_DEPTH) {
            error = "JSON nesting is deeper than " + std::to_string(MAX_MESSAGE_JSON_DEPTH) + " levels";
            return false;
        }
        Json* place = target();
        // Only the message object and an object payload are built. An array, or an object under a
        // header member, is stored empty where it has a slot and is then skipped.
        const bool built = place != nullptr && container.is_object() && (open_.empty() || slot_is_payload_);
        // Assigned before the push, so the pointer kept in open_ points at the stored container,
        // not at the moved-from argument.
        if (place != nullptr) *place = std::move(container);
        if (built) {
            open_.push_back(place);
        } else {
            ++skipped_;
        }
        return true;
    }
    bool close() {
        // Every skipped level ends before the built one around it, so closing a skipped level
        // first keeps the two counts in step.
        if (skipped_ > 0) {
            --skipped_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    std::vector<Json*> open_;  // the objects being built; a member of one never moves while it is open
    std::size_t skipped_ = 0;  // depth of the containers being walked without being built
    // Reset by each key; null means the coming value is not kept.
    Json* slot_ = nullptr;
    // Lets open tell the payload object apart from other objects at depth 1.
    bool slot_is_payload_ = false;
};

std::optional<std::string> to_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Numbers become text through json_text::as_text, so a numeric fileId is accepted. Containers,
    // booleans and null give nullopt.
    if (value.is_number()) return json_text::as_text(value);
    return std::nullopt;
}

std::optional<std::int64_t> to_integer(const Json& value) {
    std::int64_t result = 0;
    switch (value.type()) {
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Values above INT64_MAX cannot be represented as int64, so they are refused rather
            // than wrapped.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float:
            // Floats go through numbers::truncate_to_int64, and only its success is accepted.
            if (numbers::truncate_to_int64(value.get<double>(), result)) return result;
            return std::nullopt;
        case Json::value_t::string:
            // Covers a numeric string and the digit text the reader keeps for over-wide integers.
            // Any result other than ok, such as out of range, gives nullopt.
            if (text::parse_decimal_integer(value.get_ref<const std::string&>(), result) == text::IntegerParse::ok)
                return result;
            return std::nullopt;
        default: return std::nullopt;
    }
}

bool is_valid_file_id(std::string_view id) {
    // 1 to MAX_FILE_ID_LENGTH (128) bytes from letters, digits, '.', '_' and '-'.
    return !id.empty() && id.size() <= MAX_FILE_ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
               return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
           });
}

bool is_supported_format(std::string_view type) {
    return std::find(SUPPORTED_FORMATS.begin(), SUPPORTED_FORMATS.end(), type) != SUPPORTED_FORMATS.end();
}

}  // namespace

const OriginPattern DCC_ZELVO_ORIGIN = &matches_zelvo_origin;
const OriginPattern DCC_LOOPBACK_ORIGIN = &matches_loopback_origin;

bool dcc_origin_allowed(std::optional<std::string_view> origin) {
    // A missing header is allowed, but an empty one still goes to both patterns, and neither
    // accepts "".
    return !origin || DCC_ZELVO_ORIGIN(*origin) || DCC_LOOPBACK_ORIGIN(*origin);
}

std::vector<std::string> _dcc_bind_hosts(const std::string& host) {
    // Only these two exact spellings widen to both loopback addresses. "LOCALHOST" or "::1" is
    // bound as given.
    if (host == "localhost" || host == "127.0.0.1")
        return {DCC_LOOPBACK_BIND_HOSTS.begin(), DCC_LOOPBACK_BIND_HOSTS.end()};
    return {host};
}

std::ptrdiff_t find_json_end(std::string_view bytes) {
    std::ptrdiff_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool started = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // The byte after a backslash is consumed here, so `\"` inside a string never toggles
        // in_string.
        if (escaped) {
            escaped = false;
        } else if (in_string && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = !in_string;
        } else if (in_string) {
            continue;
        } else if (c == '{') {
            ++depth;
            started = true;
        } else if (c == '}') {
            --depth;
            // Example: for `{"a":"}"}` followed by chunk bytes, the brace inside the string is
            // skipped and 9 is returned. Chunk bytes after that are never scanned.
            if (started && depth == 0) return static_cast<std::ptrdiff_t>(i + 1);
        }
    }
    // Also returned for input with no complete object, for example one cut off mid-string.
    return -1;
}

Json parse_message_json(std::string_view text) {
    // The reader would skip a byte-order mark silently; on the link it is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) throw json_text::JsonParseError("Unexpected UTF-8 byte-order mark");
    MessageReader reader;
    // The whole text must be one value. Anything after it other than white space makes sax_parse
    // fail, with the reader's error.
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) throw json_text::JsonParseError(reader.error);
    return std::move(reader.result);
}

DccMessage parse_message(std::string_view bytes) {
    const std::ptrdiff_t end = find_json_end(bytes);
    if (end < 0) throw BridgeError("Message does not contain a complete JSON object.");
    const auto header_length = static_cast<std::size_t>(end);
    Json header;
    try {
        // Only the header slice is parsed, so the chunk bytes are never read as JSON.
        header = parse_message_json(bytes.substr(0, header_length));
    } catch (const json_text::JsonParseError&) {
        throw BridgeError("Message contains invalid JSON.");
    }
    if (!header.is_object()) throw BridgeError("Message JSON must be an object.");
    // The chunk views `bytes`, so it is valid only while the caller's buffer is.
    return {std::move(header), bytes.substr(header_length)};
}

std::string_view message_type(const Json& message) {
    const auto it = message.find("type");
    if (it == message.end() || !it->is_string()) return {};
    // The view points into `message` and must not outlive it.
    return it->get_ref<const std::string&>();
}

TransferHeader parse_transfer(const Json& message) {
    const auto payload = message.find("payload");
    if (message_type(message) != MESSAGE_FILE_TRANSFER || payload == message.end() || !payload->is_object())
        throw BridgeError("Expected a file_transfer message.");

    const auto member = [&](const char* key) -> const Json* {
        const auto it = payload->find(key);
        return it == payload->end() ? nullptr : &*it;
    };
    std::optional<std::string> file_id, file_name, file_type;
    std::optional<std::int64_t> index, total, size;
    // An absent member and an unconvertible one both leave nullopt, so either ends in the
    // incomplete error.
    if (const Json* v = member("fileId")) file_id = to_text(*v);
    if (const Json* v = member("fileName")) file_name = to_text(*v);
    if (const Json* v = member("fileType")) file_type = to_text(*v);
    if (const Json* v = member("chunkIndex")) index = to_integer(*v);
    if (const Json* v = member("chunkTotal")) total = to_integer(*v);
    if (const Json* v = member("chunkSize")) size = to_integer(*v);
    if (!file_id || !file_name || !file_type || !index || !total || !size)
        throw BridgeError("Transfer metadata is incomplete.");

    // The type is normalized before the format check, so ".GLB" is accepted as "glb".
    TransferHeader header{std::move(*file_id), std::move(*file_name), normalize_file_type(*file_type), *index, *total, *size};
    if (!is_valid_file_id(header.file_id)) throw BridgeError("fileId is invalid.");
    if (!is_supported_format(header.file_type)) throw BridgeError("Unsupported model format: " + header.file_type);
    // The index must fall in [0, total), so at most chunk_total distinct indexes can ever be
    // stored.
    if (header.chunk_total < 1 || header.chunk_index < 0 || header.chunk_index >= header.chunk_total)
        throw BridgeError("Chunk index or total is invalid.");
    // A zero-length chunk is accepted.
    if (header.chunk_size < 0) throw BridgeError("Chunk size is invalid.");
    return header;
}

TransferSession::TransferSession(TransferHeader header, TransferSpool spool)
    : header_(std::move(header)), spool_(std::move(spool)) {}

bool TransferSession::add(const TransferHeader& header, std::string_view chunk, std::int64_t byte_limit) {
    // The file id is not compared, since the store already picked this session by it.
    if (header.file_name != header_.file_name || header.file_type != header_.file_type ||
        header.chunk_total != header_.chunk_total)
        throw BridgeError("Transfer metadata changed between chunks.");
    const auto stored = lengths_.find(header.chunk_index);
    const std::int64_t replaced = stored == lengths_.end() ? 0 : stored->second;
    const auto length = static_cast<std::int64_t>(chunk.size());
    // Example: with 3000 bytes stored, resending an index that held 1000 with 1200 new bytes
    // projects 3200. The check runs before any write, so a refused chunk leaves the session as it
    // was.
    const std::int64_t projected = size_ - replaced + length;
    if (projected > byte_limit)
        throw BridgeError("Transferred model exceeds the configured size limit.", SIZE_LIMIT_STATUS);
    // If the spool write throws, lengths_ and size_ are not yet updated, so they still describe
    // the stored chunks.
    spool_.put(header.chunk_index, chunk);
    lengths_.insert_or_assign(header.chunk_index, length);
    size_ = projected;
    // Indexes are bounded by parse_transfer, so a distinct count equal to the total means every
    // index is held.
    return static_cast<std::int64_t>(lengths_.size()) == header_.chunk_total;
}

// Rvalue-qualified: the spool is moved out, so the session is used up afterwards.
files::NewFile TransferSession::take_file() && {
    if (static_cast<std::int64_t>(lengths_.size()) != header_.chunk_total) throw BridgeError("Transfer is incomplete.");
    return std::move(spool_).take_ordered(header_.chunk_total);
}

TransferStore::TransferStore(std::int64_t byte_limit, std::filesystem::path spool_folder, std::size_t chunk_limit,
                             const files::FileCalls& calls)
    : byte_limit_(byte_limit), spool_folder_(std::move(spool_folder)), chunk_limit_(chunk_limit), calls_(&calls) {}

std::optional<TransferSession> TransferStore::add(const TransferHeader& header, std::string_view chunk) {
    // Checked before any session lookup, so a too-large count opens nothing.
    if (header.chunk_total > static_cast<std::int64_t>(chunk_limit_)) throw BridgeError("Transfer has too many chunks.");
    // The declared size must equal the bytes actually received.
    if (header.chunk_size != static_cast<std::int64_t>(chunk.size()))
        throw BridgeError("Chunk size does not match metadata.");
    auto it = sessions_.find(header.file_id);
    if (it == sessions_.end()) {
        // The first chunk's header fixes the name, type and total that later chunks are compared
        // against.
        it = sessions_.emplace(header.file_id, TransferSession(header, TransferSpool(spool_folder_, byte_limit_, *calls_))).first;
    }
    if (!it->second.add(header, chunk, byte_limit_)) return std::nullopt;
    // The finished session leaves the map, so a later chunk with the same id starts a new file.
    TransferSession completed = std::move(it->second);
    sessions_.erase(it);
    return completed;
}

std::size_t TransferStore::received_chunks(std::string_view file_id) const {
    const auto it = sessions_.find(file_id);
    return it == sessions_.end() ? 0 : it->second.received_chunks();
}

std::string message_text(std::string_view type, Json payload) {
    Json message = Json::object();
    message["type"] = type;
    message["payload"] = std::move(payload);
    return json_text::to_wire(message);
}

Json file_transfer_ack_payload(const TransferHeader& header) {
    // fileIndex echoes the chunk index being acknowledged.
    return {{"success", true}, {"fileId", header.file_id}, {"fileIndex", header.chunk_index}, {"code", 0}};
}

Json error_payload(std::string_view message) {
    return {{"success", false}, {"message", message}, {"code", ERROR_MESSAGE_CODE}};
}

std::string_view _failure_activity(const BridgeError& error, bool retained) {
    // A mesh-limit error is classed by its type before its status is read.
    if (dynamic_cast<const MeshLimitError*>(&error) != nullptr) return retained ? MESH_LIMIT_ACTIVITY : IMPORT_FAILED_ACTIVITY;
    return _failure_activity(error.status_code(), retained);
}

std::string_view _failure_activity(int status, bool retained) {
    if (status == SIZE_LIMIT_STATUS) return retained ? SIZE_LIMIT_RETAINED_ACTIVITY : SIZE_LIMIT_ACTIVITY;
    // Every status other than 413 falls to the generic activities.
    return retained ? STUDIO_INSERTION_FAILED_RETAINED_ACTIVITY : IMPORT_FAILED_ACTIVITY;
}

std::string normalize_file_type(std::string_view file_type) {
    std::string lowered = text::to_lower(file_type);
    // When the text is all dots, find_first_not_of gives npos and the whole string is erased,
    // leaving "".
    lowered.erase(0, lowered.find_first_not_of('.'));
    return lowered;
}

std::string _staging_file_name(std::string_view file_name, std::string_view file_type) {
    std::string name(file_name);
    // Backslashes become slashes only in this copy used to find the last component; the returned
    // name keeps the original separators.
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::size_t slash = name.rfind('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!files::extension_of(last).empty()) return std::string(file_name);
    const std::string type = normalize_file_type(file_type);
    // Example: "models\\chair" with type ".FBX" has last component "chair". When extension_of
    // finds no extension there, the result is "models\\chair.fbx". With an unsupported type the
    // name is returned unchanged.
    if (is_supported_format(type)) return std::string(file_name) + "." + type;
    return std::string(file_name);
}

}  // namespace zelvo::dcc
