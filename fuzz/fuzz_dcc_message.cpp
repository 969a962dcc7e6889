// DCC messages as the connection handler reads them: the input is a sequence of binary messages
// separated by "|||", fed to one connection's transfer store; the whole input is also read as a text
// message. Whatever is refused must be refused with a BridgeError, and a completed file must assemble
// to exactly the size the store counted.
#include "dcc/dcc_protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    try {
        (void)dcc::message_type(dcc::parse_message_json(input));
    } catch (const json_text::JsonParseError&) {
    }

    constexpr std::string_view separator = "|||";
    dcc::TransferStore store(/*byte_limit=*/4096, /*chunk_limit=*/64);
    std::string_view rest = input;
    while (!rest.empty()) {
        const std::size_t cut = rest.find(separator);
        const std::string_view bytes = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + separator.size());
        try {
            const dcc::DccMessage message = dcc::parse_message(bytes);
            if (!message.header.is_object()) std::abort();
            if (dcc::message_type(message.header) != dcc::MESSAGE_FILE_TRANSFER) continue;
            const dcc::TransferHeader header = dcc::parse_transfer(message.header);
            if (auto completed = store.add(header, ByteBuffer(message.chunk))) {
                const std::int64_t counted = completed->size();
                if (counted > 4096 || static_cast<std::int64_t>(std::move(*completed).assemble().size()) != counted)
                    std::abort();
            }
        } catch (const BridgeError&) {
        }
    }
    return 0;
}
