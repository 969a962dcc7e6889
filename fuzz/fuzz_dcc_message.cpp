// DCC messages as the connection handler reads them: the input is a sequence of binary messages
// separated by "|||", fed to one connection's transfer store, which spools to a temporary folder; the
// whole input is also read as a text message. Whatever is refused must be refused with a BridgeError, and
// a completed file must hold exactly the size the store counted, and the text message's tree may cost a
// few times its text, never its breadth: a 9.9 MB message of empty objects once took 700 MB. That cost
// grows linearly, so no memory limit of the run tells it from a large message: the heap that parsing holds
// at its peak is bounded instead.
#include "dcc/dcc_protocol.hpp"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Live heap bytes of this process as the sanitizer's allocator hands them out, and their highest mark.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

void on_malloc(const volatile void*, std::size_t size) {
    live_bytes += size;
    peak_bytes = std::max(peak_bytes, live_bytes);
}

void on_free(const volatile void* block) {
    live_bytes -= __sanitizer_get_allocated_size(const_cast<const void*>(block));
}

// The most that parsing `run` holds on the heap at once beyond what was live before it.
template <typename Run>
std::size_t peak_heap_of(Run run) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    (void)installed;
    const std::size_t before = live_bytes;
    peak_bytes = before;
    run();
    return peak_bytes - before;
}

// Where the transfers spool: one folder for the whole run, removed at its end. Never destroyed, so that
// the removal can still name it.
const std::filesystem::path& spool_folder() {
    static const std::filesystem::path* const folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "fuzz-dcc-spool-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(spool_folder(), ignored);
        });
        return new std::filesystem::path(name);
    }();
    return *folder;
}

// The size of a completed transfer's file, named for a moment to be measured.
std::int64_t spooled_size(zelvo::dcc::TransferSession completed) {
    const std::filesystem::path named = spool_folder() / "completed";
    std::move(completed).take_file().link_as(named);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(named));
    std::filesystem::remove(named);
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::size_t peak = peak_heap_of([&] {
        try {
            (void)dcc::message_type(dcc::parse_message_json(input));
        } catch (const json_text::JsonParseError&) {
        }
    });
    if (peak > 8 * size + 65536) std::abort();

    constexpr std::string_view separator = "|||";
    dcc::TransferStore store(/*byte_limit=*/4096, spool_folder(), /*chunk_limit=*/64);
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
            if (auto completed = store.add(header, message.chunk)) {
                const std::int64_t counted = completed->size();
                if (counted > 4096 || spooled_size(std::move(*completed)) != counted) std::abort();
            }
        } catch (const BridgeError&) {
        }
    }
    return 0;
}
