/*
 * Tests the Roblox Studio plugin installer. The Lua source is escaped and wrapped in a fixed
 * Script model, with every line ending normalised. The model is written into the plugins folder,
 * replacing only its own file and leaving no temporary file behind. The installer yields nullopt
 * when there is no source file, and filesystem errors are thrown to the caller.
 */
#include "studio/plugin_installer.hpp"

#include "importing/scratch_dir.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::studio {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// The model text around a source, exactly as Roblox Studio reads it.
std::string model_text(const std::string& escaped_source) {
    // The wrapper is byte-exact, including the trailing newline, so any change in the generated
    // model breaks these comparisons.
    return "<roblox xmlns:xmime=\"http://www.w3.org/2005/05/xmlmime\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"4\">\n"
           "  <External>null</External>\n"
           "  <External>nil</External>\n"
           "  <Item class=\"Script\" referent=\"RBX0000000000000001\">\n"
           "    <Properties>\n"
           "      <bool name=\"Disabled\">false</bool>\n"
           "      <Content name=\"LinkedSource\"><null></null></Content>\n"
           "      <string name=\"Name\">ZelvoBridge</string>\n"
           "      <ProtectedString name=\"Source\">" +
           escaped_source +
           "</ProtectedString>\n"
           "    </Properties>\n"
           "  </Item>\n"
           "</roblox>\n";
}

// Ampersands are escaped first, so an existing "&amp;" becomes "&amp;amp;" rather than staying as
// it was; both quote kinds pass through unescaped. An empty source still yields the full model.
TEST(PluginModel, EscapesAmpersandsFirstThenAngleBracketsAndKeepsQuotes) {
    EXPECT_EQ(_rbxmx("if a < b and c > d then s = \"&amp;\" .. '&' end\n"),
              model_text("if a &lt; b and c &gt; d then s = \"&amp;amp;\" .. '&amp;' end\n"));
    EXPECT_EQ(_rbxmx(""), model_text(""));
}

class PluginInstall : public ::testing::Test {
protected:
    ScratchDir scratch;
    fs::path root = scratch / "resources";
    fs::path plugins = scratch / "Roblox" / "Plugins";
    fs::path installed = plugins / "Zelvo3DRobloxBridge.rbxmx";

    // Writes the source file at the path the installer looks for under the resource root.
    void put_source(std::string_view text) { write_file(root / "studio-plugin" / "ZelvoBridgePlugin.server.lua", text); }
};

// CR LF, a lone CR and LF each become one "\n". In the mixed case, CR LF followed by CR gives two
// breaks, which is the blank line.
TEST_F(PluginInstall, EveryLineEndingOfTheSourceBecomesOneNativeLineBreak) {
    struct Case {
        const char* name;
        std::string source;
    } cases[] = {
        {"LF", "local a = 1\nlocal b = '<&>'\n"},
        {"CR LF", "local a = 1\r\nlocal b = '<&>'\r\n"},
        {"CR", "local a = 1\rlocal b = '<&>'\r"},
        {"mixed, with a blank line", "local a = 1\r\n\rlocal b = '<&>'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_source(c.source);
        ASSERT_EQ(install_studio_plugin_into(root, plugins), installed);
        const bool blank_line = std::string_view(c.name).find("blank") != std::string_view::npos;
        EXPECT_EQ(files::read_file(installed),
                  model_text(std::string("local a = 1\n") + (blank_line ? "\n" : "") + "local b = '&lt;&amp;&gt;'\n"));
    }
}

TEST_F(PluginInstall, CreatesTheFolderAndReplacesOnlyItsOwnFile) {
    put_source("print('new')");
    ASSERT_EQ(install_studio_plugin_into(root, plugins), installed);  // the folders did not exist
    write_file(plugins / "Other.rbxmx", "someone else's plugin");
    // An old file longer than the new text checks that the installed file is replaced whole rather
    // than overwritten in place.
    write_file(installed, std::string(100000, 'x'));  // longer than the new text: nothing of it may stay
    ASSERT_EQ(install_studio_plugin_into(root, plugins), installed);
    EXPECT_EQ(files::read_file(installed), model_text("print('new')"));
    EXPECT_EQ(files::read_file(plugins / "Other.rbxmx"), "someone else's plugin");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(plugins)) ++entries;
    // Only the installer's file and the other plugin remain.
    EXPECT_EQ(entries, 2u);  // no temporary file left beside them
}

TEST_F(PluginInstall, NothingWithoutASourceFileAndFailuresReachTheCaller) {
    EXPECT_EQ(install_studio_plugin_into(root, plugins), std::nullopt);
    // A directory at the source path counts as no source: the installer yields nullopt and creates
    // no plugins folder.
    fs::create_directories(root / "studio-plugin" / "ZelvoBridgePlugin.server.lua");  // a folder, not a file
    EXPECT_EQ(install_studio_plugin_into(root, plugins), std::nullopt);
    EXPECT_FALSE(fs::exists(plugins));

    fs::remove_all(root);
    put_source("print(1)");
    write_file(scratch / "blocked", "a file where the folder should be");
    // A file standing where a parent folder must be created makes the installer throw a
    // std::system_error.
    EXPECT_THROW(install_studio_plugin_into(root, scratch / "blocked" / "Plugins"), std::system_error);
}

TEST(PluginInstallHere, NoneOnLinux) {
    ScratchDir scratch;
    write_file(scratch / "studio-plugin" / "ZelvoBridgePlugin.server.lua", "print(1)");
    // Even with a source file present, installing into the platform's own plugins location gives
    // nullopt here.
    EXPECT_EQ(install_studio_plugin(scratch.path()), std::nullopt);
}

}  // namespace
}  // namespace zelvo::studio
