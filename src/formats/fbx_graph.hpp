// The object graph of a binary FBX as the material extractor and the animation baker walk it: objects by
// ID and the connections between them.
#pragma once

#include "formats/fbx_document.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvo::formats {

struct FbxObject {
    std::int64_t id;
    const FbxNode* node;
};

struct FbxGraph {
    FbxGraph() = default;
    FbxGraph(FbxGraph&&) = default;
    FbxGraph& operator=(FbxGraph&&) = default;
    FbxGraph(const FbxGraph&) = delete;  // the pointers below would still point into the original
    FbxGraph& operator=(const FbxGraph&) = delete;

    std::vector<FbxNode> records;  // the parsed file, which the pointers below point into
    const FbxNode* global_settings = nullptr;
    // The children of "Objects" with an integer ID, in file order; a later record with an ID already
    // seen replaces the earlier one in the earlier one's place.
    std::vector<FbxObject> objects;
    std::unordered_map<std::int64_t, const FbxNode*> by_id;
    std::vector<FbxConnection> connections;

    // The connections into and out of an object, in file order.
    const std::vector<const FbxConnection*>& incoming(std::int64_t id) const;
    const std::vector<const FbxConnection*>& outgoing(std::int64_t id) const;

    // The object with this ID when its record has this name ("Model", "Texture", ...), else nullptr.
    const FbxNode* object(std::int64_t id, std::string_view name) const;
    // The objects whose record has this name, in order.
    std::vector<FbxObject> objects_named(std::string_view name) const;

private:
    friend std::optional<FbxGraph> read_fbx_graph(std::string_view content);
    std::unordered_map<std::int64_t, std::vector<const FbxConnection*>> incoming_;
    std::unordered_map<std::int64_t, std::vector<const FbxConnection*>> outgoing_;
};

// Reads a binary FBX (the caller has checked its header); nullopt when it has no "Objects" record.
// Throws the reader's BridgeError.
std::optional<FbxGraph> read_fbx_graph(std::string_view content);

}  // namespace zelvo::formats
