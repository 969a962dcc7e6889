// Model preparation with ZIP archives: any bytes end in a ModelFile within the limit or a BridgeError.
#include "core/errors.hpp"
#include "importing/model_preparation.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

// The check below holds the prepared content plus every attachment within MAX_BYTES, and requires
// a name and a display name; any breach aborts, so the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    constexpr std::int64_t MAX_BYTES = 256 * 1024;
    constexpr std::array<const char*, 4> PREFERRED = {"glb", "fbx", "zip", "obj"};
    // An empty input has no byte left to pick the preferred format from.
    if (size == 0) return 0;
    // The first byte picks the preferred format by remainder: byte 6 gives 6 % 4 = 2, "zip". The
    // remaining bytes are the upload.
    const char* preferred = PREFERRED[data[0] % PREFERRED.size()];
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const ModelFile model = importing::prepare_model("upload.zip", std::move(bytes), preferred, MAX_BYTES);
        std::size_t total = model.content.size();
        for (const auto& [path, content] : model.attachments) total += content.size();
        if (total > MAX_BYTES || model.name.empty() || !model.display_name) std::abort();
    } catch (const BridgeError&) {
    }
    return 0;
}
