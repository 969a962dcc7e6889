/*
 * Builds an FbxGraph from a binary FBX: read_fbx_graph parses the records, finds the first
 * top-level "Objects", "GlobalSettings" and "Connections" records, indexes the connections by
 * destination and by source, and maps each integer object ID to its record. Every pointer the
 * graph holds points into its own records and connections vectors, which are filled before any
 * pointer is taken and are not resized afterwards.
 */
#include "formats/fbx_graph.hpp"

#include <algorithm>

namespace zelvo::formats {
namespace {

const FbxNode* top_level(const std::vector<FbxNode>& records, std::string_view name) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const FbxNode& r) { return r.name == name; });
    return it == records.end() ? nullptr : &*it;
}

// Returned by reference for IDs with no connections, so the lookups never insert into the maps and
// can stay const.
const std::vector<const FbxConnection*> NO_CONNECTIONS;

}  // namespace

const std::vector<const FbxConnection*>& FbxGraph::incoming(std::int64_t id) const {
    const auto it = incoming_.find(id);
    return it == incoming_.end() ? NO_CONNECTIONS : it->second;
}

const std::vector<const FbxConnection*>& FbxGraph::outgoing(std::int64_t id) const {
    const auto it = outgoing_.find(id);
    return it == outgoing_.end() ? NO_CONNECTIONS : it->second;
}

const FbxNode* FbxGraph::object(std::int64_t id, std::string_view name) const {
    const auto it = by_id.find(id);
    return it != by_id.end() && it->second->name == name ? it->second : nullptr;
}

std::vector<FbxObject> FbxGraph::objects_named(std::string_view name) const {
    std::vector<FbxObject> out;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(out), [&](const FbxObject& o) { return o.node->name == name; });
    return out;
}

std::optional<FbxGraph> read_fbx_graph(std::string_view content) {
    FbxGraph graph;
    graph.records = read_binary(content);
    const FbxNode* objects = top_level(graph.records, "Objects");
    if (!objects) return std::nullopt;
    graph.global_settings = top_level(graph.records, "GlobalSettings");
    graph.connections = connections(top_level(graph.records, "Connections"));
    // Indexing starts only once graph.connections holds its final contents; moving the returned
    // graph keeps these pointers valid, because a moved vector keeps its buffer.
    for (const FbxConnection& c : graph.connections) {
        graph.incoming_[c.destination].push_back(&c);
        graph.outgoing_[c.source].push_back(&c);
    }
    std::unordered_map<std::int64_t, std::size_t> place;
    for (const FbxNode& child : objects->children) {
        if (child.properties.empty() || !std::holds_alternative<std::int64_t>(child.properties[0])) continue;
        const std::int64_t id = std::get<std::int64_t>(child.properties[0]);
        // For IDs 5, 7, 5 in file order, objects becomes [5 → third record, 7 → second record].
        const auto [it, inserted] = place.try_emplace(id, graph.objects.size());
        if (inserted) {
            graph.objects.push_back({id, &child});
        } else {
            graph.objects[it->second].node = &child;
        }
        graph.by_id[id] = &child;
    }
    return graph;
}

}  // namespace zelvo::formats
