// Damaged models: every prefix of a few corpus files, and each of them with single bytes flipped, gives
// a value or a BridgeError from every reader, never a crash or another exception. Run it under ASan.
#include "formats/fbx_document.hpp"
#include "formats/glb_document.hpp"
#include "formats/mesh_validation.hpp"

#include "core/errors.hpp"
#include "formats/corpus.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace zelvo::formats {
namespace {

// Reads everything the later extractors read: the document, every accessor, every mesh count.
void read_glb_fully(std::string_view content) {
    const GlbDocument glb = read_glb(content);
    const auto accessors = glb.document.find("accessors");
    if (accessors != glb.document.end() && accessors->is_array()) {
        for (std::size_t i = 0; i < accessors->size(); ++i) {
            try {
                read_accessor(glb.document, glb.binary, static_cast<JsonInteger>(i));
            } catch (const BridgeError&) {
                // one broken accessor must not hide the others
            }
        }
    }
    mesh_triangle_counts(ModelFormat::glb, content);
}

void walk(const FbxNode& node) {
    object_name(node);
    properties70(node);
    array_values<std::int32_t>(node, "PolygonVertexIndex");
    array_values<std::int64_t>(node, "KeyTime");
    array_values<float>(node, "KeyValueFloat");
    for (const auto& child : node.children) walk(child);
}

void read_fbx_fully(std::string_view content) {
    if (is_binary_fbx(content)) {
        for (const auto& record : read_binary(content)) {
            if (record.name == "Connections") connections(&record);
            walk(record);
        }
    }
    mesh_triangle_counts(ModelFormat::fbx, content);
}

struct Sample {
    const char* file;
    std::function<void(std::string_view)> read;
};

const Sample SAMPLES[] = {
    {"Box.glb", read_glb_fully},
    {"BoxTextured.glb", read_glb_fully},
    {"boxWithCompressedCTypeArray.FBX", read_fbx_fully},
    {"maya_cube_7400_binary.fbx", read_fbx_fully},
    {"maya_cube_7500_ascii.fbx", read_fbx_fully},
    {"SimpleSkin.gltf", [](std::string_view c) { mesh_triangle_counts(ModelFormat::gltf, c); }},
    {"concave_polygon.obj", [](std::string_view c) { mesh_triangle_counts(ModelFormat::obj, c); }},
};

// Runs one read; a BridgeError is an answer, anything else is a defect.
void expect_value_or_bridge_error(const Sample& sample, std::string_view content, const std::string& what) {
    try {
        sample.read(content);
    } catch (const BridgeError&) {
    } catch (const std::exception& error) {
        ADD_FAILURE() << sample.file << " " << what << ": " << typeid(error).name() << ": " << error.what();
    }
}

TEST(ReaderRobustness, EveryTruncation) {
    for (const auto& sample : SAMPLES) {
        const std::string content = testing::corpus_file(sample.file);
        for (std::size_t length = 0; length < content.size(); ++length) {
            // A copy of exactly this length, so that ASan sees any read past its end.
            const std::string prefix = content.substr(0, length);
            expect_value_or_bridge_error(sample, prefix, "cut at " + std::to_string(length));
        }
    }
}

TEST(ReaderRobustness, FlippedBytes) {
    // One flip per byte, the masks taking turns: the low bit, the high bit, all bits. Larger samples
    // are flipped at an even stride so that each costs about as much as a 4 KiB one.
    constexpr unsigned char MASKS[] = {0x01, 0x80, 0xFF};
    constexpr std::size_t FLIPS_PER_SAMPLE = 4096;
    for (const auto& sample : SAMPLES) {
        std::string content = testing::corpus_file(sample.file);
        const std::size_t stride = (content.size() + FLIPS_PER_SAMPLE - 1) / FLIPS_PER_SAMPLE;
        for (std::size_t pos = 0; pos < content.size(); pos += stride) {
            const unsigned char mask = MASKS[pos % std::size(MASKS)];
            content[pos] = static_cast<char>(content[pos] ^ mask);
            expect_value_or_bridge_error(sample, content, "byte " + std::to_string(pos) + " ^ " + std::to_string(mask));
            content[pos] = static_cast<char>(content[pos] ^ mask);
        }
    }
}

}  // namespace
}  // namespace zelvo::formats
