/*
 * Tests the functions that turn an uploaded name and its bytes into a ModelFile: the naming
 * helpers, ZIP detection, format choice, picking the model member and the images of an archive,
 * the size limits and the errors for damaged input. Each test feeds a table of inputs to one
 * function and compares the result, or the BridgeError's exact message and status. Archives come
 * from build_zip, whose entry options (deflated, declared size, wrong checksum, method, encryption
 * and UTF-8 flags) build each kind of lying or damaged archive.
 */
#include "importing/model_preparation.hpp"

#include "core/errors.hpp"
#include "importing/zip_builder.hpp"

#include <gtest/gtest.h>

namespace zelvo::importing {
namespace {
using testing_support::build_zip;
using testing_support::ZipEntry;

// 1,048,576 bytes, a limit no test input reaches unless the test is about size.
constexpr std::int64_t MIB = 1024 * 1024;

// Runs `action`, which must fail with exactly this BridgeError.
template <typename Action>
void expect_bridge_error(Action action, std::string_view message, int status) {
    // Only a BridgeError is caught; any other exception ends the test as an error.
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const BridgeError& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.status_code(), status);
    }
}

TEST(ModelNames, SafeFilenameKeepsTheStemInSafeCharacters) {
    struct Case {
        std::string name;
        ModelFormat format;
        std::string expected;
    };
    const std::string long_stem(200, 'a');
    // Traced: "..My Robot!!.final.glb" loses its leading dots, the space and the run "!!" each
    // become one underscore, inner dots stay, and the extension becomes the format's. A stem with
    // no safe character left falls back to "model", a stem is cut to 80 characters, only the last
    // slash or backslash component counts, and in "robot.glb." the empty text after the last dot
    // is the extension, leaving "robot.glb" as the stem.
    const Case cases[] = {
        {"..My Robot!!.final.glb", ModelFormat::glb, "My_Robot_.final.glb"},
        {"!!!.glb", ModelFormat::glb, "model.glb"},
        {"", ModelFormat::obj, "model.obj"},
        {long_stem + ".glb", ModelFormat::glb, std::string(80, 'a') + ".glb"},
        {"dir\\sub\\robot.fbx", ModelFormat::fbx, "robot.fbx"},
        {"files/", ModelFormat::gltf, "model.gltf"},
        {"robot.glb.", ModelFormat::glb, "robot.glb.glb"},
        {"ロボット.zip", ModelFormat::fbx, "model.fbx"},
        {"pack.zip", ModelFormat::fbx, "pack.fbx"},
    };
    for (const Case& c : cases) EXPECT_EQ(_safe_filename(c.name, c.format), c.expected) << c.name;
}

TEST(ModelNames, DisplayNameShowsTheStemWithoutControls) {
    struct Case {
        std::string name, expected;
    };
    const std::string long_stem(150, 'b');
    std::string long_accented;
    for (int i = 0; i < 150; ++i) long_accented += "é";
    // Control characters and runs of white space become one space and the ends are trimmed, so
    // "a\t\n\x01b\x7f" gives "a b". The cut is 100 code points, not bytes: 150 two-byte "é" keep
    // 200 bytes. An undecodable byte becomes the replacement character.
    const Case cases[] = {
        {"my\trobot.glb", "my robot"},
        {"a\t\n\x01" "b\x7f.glb", "a b"},
        {" \x01 padded \x1f .fbx", "padded"},
        {"\xc2\x85name\xc2\x85.obj", "name"},  // U+0085 is white space at the ends
        {"in\xc2\x80side.obj", "in\xc2\x80side"},  // U+0080 stays
        {"path\\to/robot.glb", "robot"},
        {"  .glb", "model"},
        {"files/", "model"},
        {"", "model"},
        {"pack.zip", "pack"},
        {long_stem + ".glb", long_stem.substr(0, 100)},
        {long_accented + ".glb", long_accented.substr(0, 200)},
        {"bad\xff.glb", "bad\xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(_display_name(c.name), c.expected) << c.name;
}

TEST(ModelNames, ResponseFilenameReadsContentDispositionThenThePath) {
    struct Case {
        std::optional<std::string_view> header;
        std::string_view path, expected;
    };
    // The first filename or filename* parameter with a value wins, names matched in any case,
    // values trimmed and percent-decoded. filename* is decoded only as UTF-8'' with a value;
    // otherwise its raw text is the name. An empty quoted value is skipped, but one of only spaces
    // trims to an empty name. Broken escapes stay literal, "+" stays, non-UTF-8 header bytes are
    // read as Latin-1, and quoted backslashes are neither unescaped nor treated as separators.
    const Case cases[] = {
        {"attachment; filename=\"robot%20mk2.glb\"", "/x", "robot mk2.glb"},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rate.fbx", "/x", "€ rate.fbx"},
        {std::nullopt, "/files/robot.fbx", "robot.fbx"},
        {std::nullopt, "/", "model"},
        {std::nullopt, "", "model"},
        {std::nullopt, "/files/", "model"},
        {std::nullopt, "/a%2Fb.glb", "b.glb"},
        {std::nullopt, "/a%5Cb.glb", "b.glb"},
        {std::nullopt, "/dir/my%20model%E2%82.obj", "my model\xef\xbf\xbd.obj"},
        {"inline", "/files/robot.obj", "robot.obj"},
        {"filename=\"a.glb\"; filename*=UTF-8''b.glb", "/x", "a.glb"},
        {"filename*=UTF-8'en'x.glb", "/x", "UTF-8'en'x.glb"},
        {"ATTACHMENT; FILENAME=  spaced.glb  ;", "/x", "spaced.glb"},
        {"filename=\"\"; filename=real.glb", "/x", "real.glb"},
        {"filename*=utf-8''", "/x", "utf-8''"},
        {"filename=%E2%82", "/x", "\xef\xbf\xbd"},
        {"filename=%zz%4.glb", "/x", "%zz%4.glb"},
        {"filename=a+b.glb", "/x", "a+b.glb"},
        {"filename=\"  \"", "/x", ""},
        {"filenames=y.glb; name=z", "/files/robot.obj", "robot.obj"},
        {"attachment; filename=caf\xe9.glb", "/x", "café.glb"},  // Latin-1 header bytes
        {"attachment; filename=caf\xc3\xa9.glb", "/x", "café.glb"},
        {"filename=\"dir\\\\evil.glb\"", "/x", "dir\\\\evil.glb"},
    };
    // Without a usable parameter the last path segment is used after decoding, so an encoded slash
    // or backslash splits it too, and an empty segment gives "model".
    for (const Case& c : cases) {
        EXPECT_EQ(_response_filename(c.header, c.path), c.expected) << (c.header ? *c.header : "") << " " << c.path;
    }
}

TEST(ZipDetection, LooksForTheEndRecordNearTheEnd) {
    const std::string zip = build_zip({{"a.glb", "x"}});
    // With no archive comment the end record is the archive's last 22 bytes.
    const std::string eocd = zip.substr(zip.size() - 22);
    // 70,000 bytes puts a record at the start farther from the end than the 22 + 65,535 bytes
    // searched.
    const std::string padding(70000, 'p');
    struct Case {
        std::string data;
        bool expected;
    };
    // Only the tail is searched, so data before the record, even a GLB header, does not matter; a
    // record needs all 22 bytes.
    const Case cases[] = {
        {zip, true},
        {build_zip({{"a.glb", "x"}}, "a comment"), true},
        {"glTF" + padding + eocd, true},                  // a GLB whose tail holds the record
        {eocd + padding, false},                          // too far from the end
        {padding + eocd.substr(0, 21), false},            // record cut short
        {padding + eocd + "x", true},                     // one byte of trailing junk is a comment
        {padding + eocd + std::string(65535, 'c'), true},  // the longest comment
        {padding + eocd + std::string(65536, 'c'), false},
        {"PK\x05\x06", false},
        {"", false},
        {"robot.zip", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_zip_archive(c.data), c.expected) << c.data.size();
}

TEST(PrepareModel, DetectsTheFormatFromTheNameThenThePreference) {
    struct Case {
        std::string_view name, preferred;
        ModelFormat format;
        std::string_view file_name, content_type;
    };
    // The extension decides, in any case, when it names a supported model format; ".zip" or no
    // extension falls to the preferred format, and the stored name gets the format's lower-case
    // extension.
    const Case cases[] = {
        {"robot.zip", "glb", ModelFormat::glb, "robot.glb", "model/gltf-binary"},
        {"Robot.GLB", "obj", ModelFormat::glb, "Robot.glb", "model/gltf-binary"},
        {"scene.gltf", "glb", ModelFormat::gltf, "scene.gltf", "model/gltf+json"},
        {"mesh", "obj", ModelFormat::obj, "mesh.obj", "model/obj"},
        {"dir\\char.FBX", "zip", ModelFormat::fbx, "char.fbx", "model/fbx"},
    };
    for (const Case& c : cases) {
        const ModelFile model = prepare_model(c.name, "not an archive", c.preferred, MIB);
        EXPECT_EQ(model.format, c.format) << c.name;
        EXPECT_EQ(model.name, c.file_name) << c.name;
        EXPECT_EQ(model.content_type, c.content_type) << c.name;
        EXPECT_EQ(model.content, "not an archive");
        EXPECT_TRUE(model.attachments.empty());
    }
    // A ".zip" name whose bytes are no archive falls to the preference "zip", which is no model
    // format.
    expect_bridge_error([] { prepare_model("robot.zip", "no archive", "zip", MIB); }, "Unsupported model format: zip", 400);
    expect_bridge_error([] { prepare_model("robot.usdz", "x", "usdz", MIB); }, "Unsupported model format: usdz", 400);
}

TEST(PrepareModel, ChoosesTheZipMemberByPreferenceDepthAndName) {
    // z.obj and a.fbx sit at the root, b.glb one folder down and deflated; the folder and the text
    // file are never chosen.
    const std::string zip = build_zip({{"z.obj", "obj"}, ZipEntry("models/b.glb", "glb").deflated(), {"a.fbx", "fbx"},
                                       {"docs/", ""}, {"readme.txt", "text"}});
    struct Case {
        std::string_view preferred, content;
        ModelFormat format;
    };
    // A preferred format present in the archive wins; otherwise the shallowest member wins, ties
    // broken by name, so a.fbx beats z.obj.
    const Case cases[] = {
        {"glb", "glb", ModelFormat::glb},
        {"zip", "fbx", ModelFormat::fbx},
        {"obj", "obj", ModelFormat::obj},
        {"gltf", "fbx", ModelFormat::fbx},
    };
    for (const Case& c : cases) {
        const ModelFile model = prepare_model("pack.zip", zip, c.preferred, MIB);
        EXPECT_EQ(model.content, c.content) << c.preferred;
        EXPECT_EQ(model.format, c.format) << c.preferred;
        // The result is named after the archive's stem with the chosen format's extension.
        EXPECT_EQ(model.name, std::string("pack.") + std::string(to_string(c.format)));
        EXPECT_EQ(model.display_name, "pack");
    }
    // equal keys keep archive order; paths compare lower-cased, by code point
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"B.glb", "first"}, {"b.glb", "second"}}), "glb", MIB).content, "first");
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"Zed.glb", "z"}, {"\xc3\x89.glb", "e-acute"}, {"abc.glb", "a"}}), "glb", MIB)
                  .content,
              "a");
    // The non-ASCII name sorts after "zz", so the "z" member wins.
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"\xc3\x89.glb", "E"}, {"zz.glb", "z"}}), "glb", MIB).content, "z");
    // "." and empty components do not deepen a path
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"y/c.glb", "plain"}, {"x/./b.glb", "dot"}}), "glb", MIB).content, "dot");
    // "z//d.glb" counts one folder against two, so it wins although "a/b/c.glb" sorts first.
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"a/b/c.glb", "deep"}, {"z//d.glb", "double"}}), "glb", MIB).content,
              "double");
}

TEST(PrepareModel, KeepsEveryImageOfTheArchiveAsAttachment) {
    // Images are found by extension in any case and folder; the .mtl, the folder named like an
    // image and the chosen model are left out.
    const std::string zip = build_zip({
        {"models/robot.fbx", "fbx bytes"},
        ZipEntry("textures/base.png", "png bytes").deflated(),
        {"robot.mtl", "material"},
        {"textures/normal.jpg", "jpg bytes"},
        {"deep/er/rough.TGA", "tga"},
        {"folder.png/", ""},
        {"textures/base.png", "newer png"},
        {"K\xc3\xb6rper.png", "cp437 name"},
        ZipEntry("K\xc3\xb6rper.webp", "utf-8 name").utf8(),
    });
    const ModelFile model = prepare_model("pack.zip", zip, "glb", MIB);
    EXPECT_EQ(model.name, "pack.fbx");
    EXPECT_EQ(model.display_name, "pack");
    EXPECT_EQ(model.format, ModelFormat::fbx);
    EXPECT_EQ(model.content, "fbx bytes");
    // Keys are archive paths in first-seen order; the later "textures/base.png" replaces the
    // earlier content without moving it.
    const Attachments expected = {
        {"textures/base.png", "newer png"},
        {"textures/normal.jpg", "jpg bytes"},
        {"deep/er/rough.TGA", "tga"},
        {"K\xe2\x94\x9c\xe2\x95\xa2rper.png", "cp437 name"},  // not marked UTF-8: read as CP437
        {"K\xc3\xb6rper.webp", "utf-8 name"},
    };
    EXPECT_EQ(model.attachments, expected);
}

TEST(PrepareModel, RefusesArchivesOverTheLimit) {
    const std::string model(1000, 'm');
    struct Case {
        std::vector<ZipEntry> entries;
        std::int64_t max_bytes;
        std::string_view message;
    };
    // Traced: a 1,000-byte model fails against 999 even when it declares only 10 bytes, since the
    // inflated size counts; 1,000 + 24 texture bytes = 1,024 exceeds 1,023; a one-byte texture
    // declaring 0xFFFFFFF0 bytes fails on its declared size alone.
    const Case cases[] = {
        {{{"a.glb", model}}, 999, "Archived model exceeds the configured size limit."},
        {{ZipEntry("a.glb", model).deflated().declaring(10)}, 999, "Archived model exceeds the configured size limit."},
        {{{"a.glb", model}, {"t.png", std::string(24, 'p')}}, 1023, "ZIP model and textures exceed the configured size limit."},
        {{{"a.glb", model}, ZipEntry("t.png", "p").declaring(0xFFFFFFF0u)}, MIB,
         "ZIP model and textures exceed the configured size limit."},
    };
    for (const Case& c : cases) {
        expect_bridge_error([&] { prepare_model("p.zip", build_zip(c.entries), "glb", c.max_bytes); }, c.message, 413);
    }
    // exactly at the limit is fine
    EXPECT_EQ(prepare_model("p.zip", build_zip({{"a.glb", model}, {"t.png", std::string(24, 'p')}}), "glb", 1024)
                  .attachments.size(),
              1u);
}

TEST(PrepareModel, ABombNeverInflatesPastTheLimit) {
    // 8 MiB of zeros that claim to be 100 bytes: reading stops once the limit is passed.
    const std::string zeros(8 * MIB, '\0');
    // The deflated zeros shrink to a few kilobytes, under the 20 KiB asserted next.
    const std::string bomb = build_zip({ZipEntry("bomb.glb", zeros).deflated().declaring(100)});
    ASSERT_LT(bomb.size(), 20u * 1024);
    // The real inflated size, not the declared 100 bytes, is held against the limit, giving the
    // 413 size error.
    expect_bridge_error([&] { prepare_model("b.zip", bomb, "glb", MIB); }, "Archived model exceeds the configured size limit.",
                        413);
    // below the limit the size mismatch shows the archive is damaged
    const std::string small_lie = build_zip({ZipEntry("lie.glb", std::string(5000, '\0')).deflated().declaring(100)});
    EXPECT_THROW(prepare_model("l.zip", small_lie, "glb", MIB), BridgeError);
    // A texture inflating past its declared 10 bytes is reported as unreadable with 400, not with
    // the 413 a model gets.
    const std::string image_bomb = build_zip({{"a.glb", "model"}, ZipEntry("t.png", zeros).deflated().declaring(10)});
    try {
        prepare_model("i.zip", image_bomb, "glb", MIB);
        ADD_FAILURE() << "image bomb accepted";
    } catch (const BridgeError& e) {
        EXPECT_EQ(e.status_code(), 400);
        EXPECT_TRUE(std::string_view(e.message()).starts_with("ZIP archive could not be read: ")) << e.message();
    }
}

TEST(PrepareModel, DamagedArchivesFailAsUnreadable) {
    const std::string deflated_member = build_zip({ZipEntry("a.glb", std::string(3000, 'g')).deflated()});
    std::string broken_stream = deflated_member;
    // Offset 30 + 5 + 2: past the 30-byte local header and the 5-byte name "a.glb", two bytes into
    // the compressed data.
    broken_stream[30 + 5 + 2] ^= 0x7F;  // inside the deflate data
    std::string broken_directory = build_zip({{"a.glb", "x"}});
    // The one-byte member's central entry is 46 + 5 = 51 bytes just before the 22-byte end record;
    // its first four bytes are overwritten.
    broken_directory.replace(broken_directory.size() - 22 - 51, 4, "XXXX");  // central directory signature
    struct Case {
        std::string name;
        std::string archive;
    };
    const Case cases[] = {
        {"wrong checksum", build_zip({ZipEntry("a.glb", "data").with_wrong_crc()})},
        {"unsupported method", build_zip({ZipEntry("a.glb", "data").with_method(6)})},
        {"encrypted", build_zip({ZipEntry("a.glb", "data").marked_encrypted()})},
        {"broken deflate stream", broken_stream},
        {"broken central directory", broken_directory},
        {"name marked UTF-8 but not", build_zip({ZipEntry("a\xff.glb", "data").utf8()})},
        {"image with wrong checksum",
         build_zip({{"a.glb", "m"}, ZipEntry("t.png", "data").with_wrong_crc()})},
    };
    for (const Case& c : cases) {
        try {
            prepare_model("d.zip", c.archive, "glb", MIB);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const BridgeError& e) {
            EXPECT_EQ(e.status_code(), 400) << c.name;
            EXPECT_TRUE(std::string_view(e.message()).starts_with("ZIP archive could not be read: "))
                << c.name << ": " << e.message();
        }
    }
    // Images alone, or no members at all, give the no-model error rather than the unreadable one.
    expect_bridge_error([] { prepare_model("e.zip", build_zip({{"readme.txt", "x"}, {"t.png", "p"}}), "glb", MIB); },
                        "ZIP archive contains no supported model file.", 400);
    expect_bridge_error([] { prepare_model("e.zip", build_zip({}), "glb", MIB); },
                        "ZIP archive contains no supported model file.", 400);
}

TEST(PrepareModel, EveryCutAndFlippedByteEndsInAModelOrABridgeError) {
    // Deflated and stored members plus a comment, so cuts and flips hit every kind of structure.
    const std::string zip = build_zip({ZipEntry("m/a.glb", std::string(300, 'a')).deflated(), {"b.obj", "v 1 2 3"},
                                       ZipEntry("t/c.png", std::string(200, 'c')).deflated(), {"d.jpg", "jpeg"}},
                                      "comment");
    // Only BridgeError is swallowed; any other exception or a crash fails the test.
    const auto survive = [](const std::string& data) {
        try {
            prepare_model("x.zip", data, "glb", 4096);
        } catch (const BridgeError&) {
        }
    };
    // Every prefix from empty to the whole archive, then every byte inverted one at a time.
    for (std::size_t length = 0; length <= zip.size(); ++length) survive(zip.substr(0, length));
    for (std::size_t i = 0; i < zip.size(); ++i) {
        std::string flipped = zip;
        flipped[i] = static_cast<char>(~flipped[i]);
        survive(flipped);
    }
}

}  // namespace
}  // namespace zelvo::importing
