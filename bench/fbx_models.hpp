// Binary FBX models as exporters write them, of a chosen size: grid meshes of 20,000 triangles each with
// jittered positions, per-corner normals and indexed UVs, every array zlib-compressed (about 1.9 MB a mesh).
#pragma once

#include "formats/model_builders.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::bench {

namespace fbx = zelvo::testing::fbx;

// 101 vertices per side give 100 x 100 cells of two triangles each: 20,000 triangles.
inline constexpr int GRID = 101;  // vertices per side of one mesh: 20,000 triangles

struct FbxModel {
    std::string bytes;
    // Incremented by grid_geometry as each mesh is built.
    std::int64_t triangles = 0;
};

template <typename T>
inline std::string compressed_array(char code, const std::vector<T>& values) {
    // The values are packed little-endian and zlib-compressed; the code letter is 'd' for the
    // double arrays and 'i' for the int32 arrays below.
    return fbx::array(code, testing::le_array(std::span<const T>(values)), fbx::Encoding::zlib);
}

inline fbx::Node text_child(std::string name, std::string_view value) {
    return {std::move(name), {fbx::S(value)}, {}};
}

inline fbx::Node int_child(std::string name, std::int32_t value) {
    return {std::move(name), {fbx::I(value)}, {}};
}

// One grid mesh with jittered positions, per-corner normals and indexed UVs, as exporters write them.
inline fbx::Node grid_geometry(std::int64_t id, int index, std::mt19937_64& random, std::int64_t& triangles) {
    // With ±0.25 jitter every vertex stays within a quarter cell of its grid point, so the
    // triangles never fold over. The grid lies in the XZ plane, with the jitter alone giving its
    // height.
    std::uniform_real_distribution<double> jitter(-0.25, 0.25);
    std::vector<double> vertices;
    std::vector<double> uvs;
    for (int y = 0; y < GRID; ++y)
        for (int x = 0; x < GRID; ++x) {
            vertices.insert(vertices.end(), {x + jitter(random), jitter(random), y + jitter(random)});
            // UVs run from 0 to 1 across the grid: x = 100 maps to 1.0.
            uvs.insert(uvs.end(), {x / double(GRID - 1), y / double(GRID - 1)});
        }
    std::vector<std::int32_t> polygons;
    for (int y = 0; y + 1 < GRID; ++y)
        for (int x = 0; x + 1 < GRID; ++x) {
            // The corners of a cell: for x = 0, y = 0 these are a = 0, b = 1, c = 101, d = 102.
            const std::int32_t a = y * GRID + x, b = a + 1, c = a + GRID, d = c + 1;
            // The bitwise complement marks a polygon's last index: triangle a-b-d is written as 0,
            // 1, ~102 (-103), then a-d-c.
            polygons.insert(polygons.end(), {a, b, ~d, a, d, ~c});
            triangles += 2;
        }
    std::vector<std::int32_t> uv_indexes(polygons.size());
    // Undoing the complement makes each UVIndex entry name the vertex whose UV it uses, since the
    // UVs are stored once per vertex.
    std::transform(polygons.begin(), polygons.end(), uv_indexes.begin(), [](std::int32_t i) { return i < 0 ? ~i : i; });
    std::vector<double> normals;
    // There is one normal per polygon corner (120,000 per mesh). Because nx and nz stay within
    // ±0.25, 1 - nx² - nz² is at least 0.875, so the square root is defined and each normal is a
    // unit vector pointing up Y.
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        const double nx = jitter(random), nz = jitter(random);
        normals.insert(normals.end(), {nx, std::sqrt(1.0 - nx * nx - nz * nz), nz});
    }

    const std::string name = "Grid" + std::to_string(index);
    fbx::Node normal_layer{"LayerElementNormal",
                           {fbx::I(0)},
                           {int_child("Version", 101), text_child("Name", ""),
                            text_child("MappingInformationType", "ByPolygonVertex"),
                            text_child("ReferenceInformationType", "Direct"),
                            {"Normals", {compressed_array('d', normals)}, {}}}};
    fbx::Node uv_layer{"LayerElementUV",
                       {fbx::I(0)},
                       {int_child("Version", 101), text_child("Name", "UVMap"),
                        text_child("MappingInformationType", "ByPolygonVertex"),
                        text_child("ReferenceInformationType", "IndexToDirect"),
                        {"UV", {compressed_array('d', uvs)}, {}},
                        {"UVIndex", {compressed_array('i', uv_indexes)}, {}}}};
    fbx::Node layer{"Layer",
                    {fbx::I(0)},
                    {int_child("Version", 100),
                     {"LayerElement", {}, {text_child("Type", "LayerElementNormal"), int_child("TypedIndex", 0)}},
                     {"LayerElement", {}, {text_child("Type", "LayerElementUV"), int_child("TypedIndex", 0)}}}};
    // The explicit length of 10 keeps the NUL and 0x01 bytes that join the name to the class
    // "Geometry"; a plain C string would stop at the NUL.
    return {"Geometry",
            {fbx::L(id), fbx::S(name + std::string("\0\x01Geometry", 10)), fbx::S("Mesh")},
            {{"Vertices", {compressed_array('d', vertices)}, {}},
             {"PolygonVertexIndex", {compressed_array('i', polygons)}, {}},
             int_child("GeometryVersion", 124),
             std::move(normal_layer),
             std::move(uv_layer),
             std::move(layer)}};
}

inline fbx::Node property(std::string_view name, std::string_view type, std::string value) {
    return {"P", {fbx::S(name), fbx::S(type), fbx::S(""), fbx::S(""), std::move(value)}, {}};
}

// A model of `meshes` grid meshes under one scene root.
inline FbxModel fbx_model(int meshes) {
    // The fixed seed makes every call with the same mesh count produce the same bytes.
    std::mt19937_64 random(7);
    FbxModel model;
    fbx::Node objects{"Objects", {}, {}};
    fbx::Node links{"Connections", {}, {}};
    for (int m = 0; m < meshes; ++m) {
        // Mesh m gets geometry id 1000 + 2m and model id 1001 + 2m, so the ids never collide and
        // never equal 0.
        const std::int64_t geometry_id = 1000 + 2 * m, model_id = geometry_id + 1;
        objects.children.push_back(grid_geometry(geometry_id, m, random, model.triangles));
        objects.children.push_back(
            {"Model",
             {fbx::L(model_id), fbx::S("Grid" + std::to_string(m) + std::string("\0\x01Model", 7)), fbx::S("Mesh")},
             {int_child("Version", 232), {"Properties70", {}, {}}}});
        // Each geometry is attached to its model, and each model to object 0, the scene root.
        links.children.push_back({"C", {fbx::S("OO"), fbx::L(geometry_id), fbx::L(model_id)}, {}});
        links.children.push_back({"C", {fbx::S("OO"), fbx::L(model_id), fbx::L(0)}, {}});
    }
    const std::vector<fbx::Node> records = {
        {"FBXHeaderExtension", {}, {int_child("FBXHeaderVersion", 1003), int_child("FBXVersion", 7400)}},
        {"GlobalSettings",
         {},
         {int_child("Version", 1000),
          {"Properties70",
           {},
           {property("UpAxis", "int", fbx::I(1)), property("UnitScaleFactor", "double", fbx::D(1.0))}}}},
        std::move(objects),
        std::move(links),
    };
    // The version passed to the writer matches the FBXVersion written in the header.
    model.bytes = fbx::write(records, 7400);
    return model;
}

}  // namespace zelvo::bench
