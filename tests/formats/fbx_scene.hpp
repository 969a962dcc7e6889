// Builds small binary FBX scenes for the material and animation tests: objects under "Objects", their
// connections and the global settings.
#pragma once

#include "formats/model_builders.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zelvo::testing {

class FbxScene {
public:
    using Node = fbx::Node;

    // A "P" property record: name, type, label, flags, then the values.
    static Node P(std::string_view name, std::vector<std::string> values) {
        std::vector<std::string> properties{fbx::S(name), fbx::S("Number"), fbx::S(""), fbx::S("A")};
        properties.insert(properties.end(), values.begin(), values.end());
        return Node{"P", std::move(properties), {}};
    }
    static Node vector3(std::string_view name, double x, double y, double z) {
        return P(name, {fbx::D(x), fbx::D(y), fbx::D(z)});
    }

    // An object record with its plain name in the binary form (name, 0x00, 0x01, class).
    std::int64_t add(std::string_view record, std::string_view name, std::string_view kind, std::vector<Node> children = {},
                     std::vector<Node> properties70 = {}) {
        const std::int64_t id = next_id_++;
        std::string full(name);
        full += std::string("\0\x01", 2);
        full += record;
        if (!properties70.empty()) children.push_back(Node{"Properties70", {}, std::move(properties70)});
        objects.push_back(Node{std::string(record), {fbx::L(id), fbx::S(full), fbx::S(kind)}, std::move(children)});
        return id;
    }

    void connect(std::int64_t source, std::int64_t destination, std::string_view channel = {}) {
        std::vector<std::string> properties{fbx::S(channel.empty() ? "OO" : "OP"), fbx::L(source), fbx::L(destination)};
        if (!channel.empty()) properties.push_back(fbx::S(channel));
        connections.push_back(Node{"C", std::move(properties), {}});
    }

    // A LimbNode model under `parent` (a model) when given, with static properties.
    std::int64_t limb(std::string_view name, std::optional<std::int64_t> parent = std::nullopt, std::vector<Node> properties70 = {}) {
        const std::int64_t id = add("Model", name, "LimbNode", {}, std::move(properties70));
        if (parent) connect(id, *parent);
        return id;
    }

    // An animation stack with one layer (or `layers` layers); LocalStart/LocalStop in ticks when given.
    std::int64_t stack(std::string_view name, std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt,
                       int layers = 1) {
        std::vector<Node> properties;
        if (range) properties = {P("LocalStart", {fbx::L(range->first)}), P("LocalStop", {fbx::L(range->second)})};
        const std::int64_t id = add("AnimationStack", name, "", {}, std::move(properties));
        for (int i = 0; i < layers; ++i) {
            const std::int64_t layer = add("AnimationLayer", "Layer", "");
            connect(layer, id);
            if (i == 0) first_layer_[id] = layer;
        }
        return id;
    }

    // A curve on one axis of a model's property in a stack; the curve node is shared per (stack, model,
    // property). `fallback` becomes the curve's "Default" child.
    std::int64_t curve(std::int64_t stack_id, std::int64_t model, std::string_view property, char axis,
                       const std::vector<std::int64_t>& ticks, const std::vector<float>& values,
                       std::optional<double> fallback = std::nullopt) {
        std::vector<Node> children;
        if (fallback) children.push_back(Node{"Default", {fbx::D(*fallback)}, {}});
        children.push_back(Node{"KeyTime", {fbx::array('l', le_array(std::span<const std::int64_t>(ticks)))}, {}});
        children.push_back(Node{"KeyValueFloat", {fbx::array('f', le_array(std::span<const float>(values)))}, {}});
        const std::int64_t curve_id = add("AnimationCurve", "", "", std::move(children));
        std::string channel = "d|";
        channel.push_back(axis);
        connect(curve_id, curve_node(stack_id, model, property), channel);
        return curve_id;
    }

    // The curve node animating a model's property in a stack, made on first use.
    std::int64_t curve_node(std::int64_t stack_id, std::int64_t model, std::string_view property,
                            std::vector<Node> properties70 = {}) {
        const auto key = std::make_tuple(stack_id, model, std::string(property));
        if (const auto it = curve_nodes_.find(key); it != curve_nodes_.end()) return it->second;
        const std::int64_t id = add("AnimationCurveNode", "T", "", {}, std::move(properties70));
        connect(id, first_layer_.at(stack_id));
        connect(id, model, property);
        curve_nodes_.emplace(key, id);
        return id;
    }

    std::string file(std::uint32_t version = 7400) const {
        std::vector<Node> records;
        if (global_settings) records.push_back(Node{"GlobalSettings", {}, {Node{"Properties70", {}, *global_settings}}});
        records.push_back(Node{"Objects", {}, objects});
        records.push_back(Node{"Connections", {}, connections});
        return fbx::write(records, version);
    }

    std::vector<Node> objects;
    std::vector<Node> connections;
    std::optional<std::vector<Node>> global_settings;

private:
    std::int64_t next_id_ = 1000;
    std::map<std::int64_t, std::int64_t> first_layer_;
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::int64_t> curve_nodes_;
};

// One second in FBX ticks.
inline constexpr std::int64_t SECOND = 46'186'158'000;

}  // namespace zelvo::testing
