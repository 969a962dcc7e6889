// FBX material extraction with ZIP attachments: any bytes give materials or a BridgeError. The input's
// last byte says how many attachments (path, bytes) come first; the rest is the FBX content.
#include "core/errors.hpp"
#include "formats/fbx_materials.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    zelvo::Attachments attachments;
    for (int count = input.ConsumeIntegralInRange(0, 3); count > 0; --count) {
        std::string path = input.ConsumeRandomLengthString(64);
        attachments.emplace_back(std::move(path), input.ConsumeRandomLengthString(4096));
    }
    try {
        (void)zelvo::formats::extract_fbx_materials(input.ConsumeRemainingBytesAsString(), attachments);
    } catch (const zelvo::BridgeError&) {
    }
    return 0;
}
