/*
 * Runs the built zelvo-model-inspect binary on ZIP archives and on unreadable inputs, and checks
 * the JSON it prints. inspect() puts the binary path in front of the arguments, runs it as a child
 * process and parses the whole stdout as one JSON document, so each test sees the exit code and
 * the parsed answer together. Archives are recognised by the .zip extension, or by --type zip when
 * the file has another name.
 */
#include "importing/scratch_dir.hpp"
#include "importing/zip_builder.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>


namespace zelvo {
namespace {
namespace fs = std::filesystem;
using testing_support::build_zip;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::ZipEntry;

struct Inspection {
    int exit_code;
    Json output;
};

Inspection inspect(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ZELVO_BIN_DIR "/zelvo-model-inspect");
    const auto result = testing::run_process(arguments);
    return {result.exit_code, json_text::parse(result.output)};
}

TEST(ModelInspect, PreparesArchivesAsATransferOfThatTypeWould) {
    ScratchDir dir;
    const auto box = files::read_file(ZELVO_CORPUS_DIR "/BoxTextured.glb");
    ASSERT_TRUE(box);
    // The GLB is stored deflated under models/, next to a 300-byte stored PNG and a text file;
    // only the PNG is reported as an attachment, with its path in the archive and its size.
    const std::string archive = build_zip({ZipEntry("models/BoxTextured.glb", *box).deflated(),
                                           ZipEntry("textures/base.png", std::string(300, 'p')),
                                           ZipEntry("readme.txt", "not a model")});
    write_file(dir / "Robot Pack.zip", archive);
    write_file(dir / "upload.bin", archive);

    // The same archive is inspected once under a .zip name and once under .bin with --type zip,
    // and both must give the same answer.
    for (const auto& arguments : {std::vector<std::string>{(dir / "Robot Pack.zip").string()},
                                  std::vector<std::string>{(dir / "upload.bin").string(), "--type", "zip"}}) {
        const Inspection inspection = inspect(arguments);
        EXPECT_EQ(inspection.exit_code, 0) << arguments[0];
        const Json& out = inspection.output;
        EXPECT_EQ(out["format"], "glb");
        EXPECT_EQ(out["attachments"], json_text::parse(R"([{"path": "textures/base.png", "size": 300}])"));
        ASSERT_EQ(out["meshes"].size(), 1u);
        EXPECT_EQ(out["meshes"][0]["triangles"], 12);
        EXPECT_EQ(out["triangleLimit"], "ok");
    }
    // The name comes from the archive's stem, with the space replaced by an underscore and .glb
    // appended; displayName keeps the space.
    EXPECT_EQ(inspect({(dir / "Robot Pack.zip").string()}).output["name"], "Robot_Pack.glb");
    EXPECT_EQ(inspect({(dir / "Robot Pack.zip").string()}).output["displayName"], "Robot Pack");
    EXPECT_EQ(inspect({(dir / "upload.bin").string(), "--type", "zip"}).output["name"], "upload.glb");
}

TEST(ModelInspect, ReportsWhatTheBridgeWouldRefuse) {
    ScratchDir dir;
    write_file(dir / "notes.txt", "plain text");
    write_file(dir / "empty.zip", build_zip({ZipEntry("readme.txt", "x")}));
    const struct {
        fs::path file;
        std::string error;
    } cases[] = {
        {dir / "notes.txt", "Unsupported model format: txt"},
        {dir / "empty.zip", "ZIP archive contains no supported model file."},
        {dir / "missing.glb", "Cannot read " + (dir / "missing.glb").string() + "."},
    };
    // Each failure exits with 1 and prints only an object holding the error message.
    for (const auto& c : cases) {
        const Inspection inspection = inspect({c.file.string()});
        EXPECT_EQ(inspection.exit_code, 1) << c.file;
        EXPECT_EQ(inspection.output, Json({{"error", c.error}})) << c.file;
    }
}

}  // namespace
}  // namespace zelvo
