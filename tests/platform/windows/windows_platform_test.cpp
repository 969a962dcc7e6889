// The Windows platform layer under Wine: DPAPI protection, the token file write, new files and file maps,
// registry reads, the Studio plugin install, the single-instance mutex, DPI awareness, Roblox Studio's
// launch targets and the folder opener.
#include "platform/desktop_process.hpp"
#include "platform/private_file.hpp"
#include "platform/registry.hpp"
#include "platform/secret_protection.hpp"
#include "platform/single_instance.hpp"
#include "platform/studio_launch.hpp"
#include "platform/studio_paths.hpp"
#include "studio/plugin_installer.hpp"

#include "support/files.hpp"
#include "support/mapped_file.hpp"
#include "support/new_file.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;

// A file read_file cannot give back reads as "", so a missing file compares equal to empty text.
std::string read(const fs::path& file) { return files::read_file(file).value_or(""); }

TEST(Dpapi, RoundTripsAndRefusesTamperedBlobs) {
    const auto protector = user_secret_protector();
    const std::string plain = "{\"access_token\": \"at-secret\", \"username\": \"Zo\xc3\xab\"}";
    const std::string blob = protector->protect(plain, "ignored.bin");
    // The blob must not contain the plain text.
    EXPECT_EQ(blob.find("at-secret"), std::string::npos);
    EXPECT_EQ(protector->unprotect(blob, "another-file.bin"), plain) << "DPAPI binds to the user, not the file";
    EXPECT_EQ(protector->unprotect(protector->protect("", "x"), "x"), "");

    // Bits are flipped at the middle byte and at the last byte. Each change must make unprotect
    // return nullopt rather than altered text. A blob cut by four bytes and text that was never
    // protected must do the same.
    for (std::size_t at : {blob.size() / 2, blob.size() - 1}) {
        std::string tampered = blob;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x5a);
        EXPECT_EQ(protector->unprotect(tampered, "x"), std::nullopt) << "byte " << at;
    }
    EXPECT_EQ(protector->unprotect(blob.substr(0, blob.size() - 4), "x"), std::nullopt);
    EXPECT_EQ(protector->unprotect("not a blob", "x"), std::nullopt);
    protector->forget("x");
}

// SetUp only clears the folder and does not create it. Tests need the code under test to create
// it, or must create it themselves.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zelvo-win-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(RobloxPlugins, LiveUnderLocalAppDataAndNowhereWithoutIt) {
    // Builds a lookup that answers only LOCALAPPDATA, with the given value.
    const auto env_with = [](std::optional<std::string> local) {
        return [local](std::string_view name) { return name == "LOCALAPPDATA" ? local : std::nullopt; };
    };
    // Unset and empty LOCALAPPDATA both mean no plugins folder. A UTF-8 value is kept through
    // fs::u8path.
    EXPECT_EQ(roblox_plugins_dir(env_with(std::nullopt)), std::nullopt);
    EXPECT_EQ(roblox_plugins_dir(env_with("")), std::nullopt);
    EXPECT_EQ(roblox_plugins_dir(env_with("C:\\Users\\Zo\xc3\xab\\AppData\\Local")),
              fs::u8path("C:\\Users\\Zo\xc3\xab\\AppData\\Local\\Roblox\\Plugins"));
}

TEST_F(ScratchFolder, TheStudioPluginIsWrittenWithWindowsLineBreaks) {
    const fs::path root = dir_ / "resources";
    fs::create_directories(root / "studio-plugin");
    // The source has one LF line and one CRLF line, written in binary mode so both stay as they
    // are.
    std::ofstream(root / "studio-plugin" / "ZelvoBridgePlugin.server.lua", std::ios::binary) << "a = 1\nb = '<&>'\r\n";
    const fs::path local = dir_ / "Local";
    // install_studio_plugin reads the process environment itself, so the variable is set for real
    // and not through a lookup.
    ASSERT_TRUE(_wputenv_s(L"LOCALAPPDATA", local.wstring().c_str()) == 0);
    const std::optional<fs::path> installed = studio::install_studio_plugin(root);
    ASSERT_EQ(installed, local / "Roblox" / "Plugins" / "Zelvo3DRobloxBridge.rbxmx");
    std::string expected;
    // The source is wrapped in _rbxmx with LF-only line breaks, and every LF is then made CRLF. So
    // the source's own CRLF must come out as one CRLF and not CR CR LF.
    for (const char c : studio::_rbxmx("a = 1\nb = '<&>'\n")) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(read(*installed), expected);
    // With LOCALAPPDATA emptied there is no plugins folder, and install returns nullopt.
    _wputenv_s(L"LOCALAPPDATA", L"");
    EXPECT_EQ(studio::install_studio_plugin(root), std::nullopt);
}

// write_private_file writes oauth-tokens.tmp beside the target and then replaces the target. A
// .tmp left by an earlier run is overwritten, and none remains after success.
TEST_F(ScratchFolder, TokenFileIsWrittenThroughItsTmpSiblingAndReplaced) {
    const fs::path target = dir_ / "Zelvo" / "RobloxBridge" / "oauth-tokens.bin";
    const fs::path tmp = dir_ / "Zelvo" / "RobloxBridge" / "oauth-tokens.tmp";
    write_private_file(target, "first");
    EXPECT_EQ(read(target), "first");
    std::ofstream(tmp, std::ios::binary) << "a leftover from a crash";
    write_private_file(target, "second blob");
    EXPECT_EQ(read(target), "second blob");
    EXPECT_FALSE(fs::exists(tmp));
}

// Windows makes no unnamed files: a file being written is a hidden ".part" beside its target until it
// is complete, and goes when it is given up.
TEST_F(ScratchFolder, NewFilesAreHiddenUntilNamedAndLeaveNothingWhenDropped) {
    // The fixture does not create dir_, and directory_iterator needs it to exist.
    fs::create_directories(dir_);
    // Counts direct children of dir_: files still being written and named results.
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}); };
    {
        files::NewFile first = files::NewFile::create(dir_);
        first.write_at(0, "spooled bytes");
        files::NewFile ordered = files::NewFile::create(dir_);
        // Arguments are source, source offset, length and target offset. 5 bytes from offset 8,
        // "bytes", go to 0, then 8 bytes from 0, "spooled ", go to 5, giving "bytesspooled ".
        ordered.copy_from(first, 8, 5, 0);
        ordered.copy_from(first, 0, 8, 5);
        // Neither file has a name yet, yet each already takes one entry in the folder.
        EXPECT_EQ(entries(), 2);
        ordered.sync();
        ordered.link_as(dir_ / "model.glb");
        EXPECT_EQ(read(dir_ / "model.glb"), "bytesspooled ");
    }
    // Leaving the scope drops both files. first was never named, so it leaves nothing. ordered is
    // now model.glb, so one entry remains.
    EXPECT_EQ(entries(), 1) << "the unnamed one is gone";
    // The mapped view must show the same bytes that read gave.
    EXPECT_EQ(MappedFile::open(dir_ / "model.glb")->view(), "bytesspooled ");
}

TEST_F(ScratchFolder, AFailedWriteLeavesTheTargetAsItWas) {
    const fs::path target = dir_ / "oauth-tokens.bin";
    write_private_file(target, "first");
    // A folder with something inside sits where the .tmp file must go, so the write fails with
    // filesystem_error and leaves the target's first content.
    fs::create_directories(dir_ / "oauth-tokens.tmp" / "blocking");
    EXPECT_THROW(write_private_file(target, "second"), fs::filesystem_error);
    EXPECT_EQ(read(target), "first");
}

// SetUp creates the key under HKEY_CURRENT_USER, and TearDown deletes the whole Software\ZelvoTest
// tree. KEY_UTF8 is the same path as narrow text, in the form read_user_registry_text takes.
class Registry : public ::testing::Test {
protected:
    static constexpr const wchar_t* KEY = L"Software\\ZelvoTest\\LoggedInUsersStore\\https:\\www.roblox.com";
    void SetUp() override { ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr), ERROR_SUCCESS); }
    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZelvoTest");
    }
    // data is written as raw bytes. size counts bytes, not wide characters.
    void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    static constexpr std::string_view KEY_UTF8 = "Software\\ZelvoTest\\LoggedInUsersStore\\https:\\www.roblox.com";
    HKEY key_ = nullptr;
};

TEST_F(Registry, ReadsTextValuesAsUtf8) {
    const std::wstring users = L"{\"123\": {\"username\": \"Zo\u00eb\U0001F600\"}};";
    set(L"users", REG_SZ, users.c_str(), static_cast<DWORD>((users.size() + 1) * sizeof(wchar_t)));
    // UTF-16 is converted to UTF-8, and the character outside the BMP comes out as four bytes.
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "users"), "{\"123\": {\"username\": \"Zo\xc3\xab\xf0\x9f\x98\x80\"}};");

    // The value has a NUL inside and no terminator in its size. The read stops at the first NUL,
    // giving "ab", and REG_EXPAND_SZ is read as text.
    const std::wstring cut = std::wstring(L"ab") + L'\0' + L"cd";
    set(L"cut", REG_EXPAND_SZ, cut.c_str(), static_cast<DWORD>(cut.size() * sizeof(wchar_t)));
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "cut"), "ab");
    set(L"empty", REG_SZ, L"", 0);
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "empty"), "");
}

TEST_F(Registry, AnythingElseIsMissing) {
    const DWORD number = 7;
    set(L"number", REG_DWORD, &number, sizeof number);
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "number"), std::nullopt);
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "absent"), std::nullopt);
    EXPECT_EQ(read_user_registry_text("Software\\ZelvoTest\\NoSuchKey", "users"), std::nullopt);
    // One wide character more than MAX_REGISTRY_TEXT_BYTES allows, plus the terminator, puts the
    // value over the limit, so the read gives nullopt.
    const std::wstring huge(MAX_REGISTRY_TEXT_BYTES / sizeof(wchar_t) + 1, L'x');
    set(L"huge", REG_SZ, huge.c_str(), static_cast<DWORD>((huge.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(read_user_registry_text(KEY_UTF8, "huge"), std::nullopt);
}

// While the first guard is open, a second with the same name is refused. close may be called
// twice, and after it the name can be taken again. A name in a namespace that does not exist
// raises std::system_error.
TEST(SingleInstance, ASecondGuardIsRefusedUntilTheFirstIsClosed) {
    const std::string name = "Local\\ZelvoBridge.Test." + std::to_string(GetCurrentProcessId());
    auto first = acquire_single_instance_guard(name);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(acquire_single_instance_guard(name).has_value());
    first->close();
    first->close();
    EXPECT_TRUE(acquire_single_instance_guard(name).has_value());
    EXPECT_THROW(acquire_single_instance_guard("Local\\no\\such\\namespace"), std::system_error);
}

TEST(DesktopProcess, DpiAwarenessIsAskedForOnWindows) {
    // Wine refuses the per-monitor context, so the shell-scaling call is the one that takes effect here.
    const DpiAwareness taken = enable_dpi_awareness();
    // Either result passes, because the value tells which of the calls took effect.
    EXPECT_TRUE(taken == DpiAwareness::per_monitor_v2 || taken == DpiAwareness::system_shell_scaling);
    // The thread name call only has to return without throwing.
    set_current_thread_name("Bridge server");
}

// Writes the real roblox-studio handler key under HKEY_CLASSES_ROOT, and TearDown deletes that
// tree before the folder. The environment includes PROGRAMDATA, so the all-users Start Menu is
// searched too.
class StudioTargets : public ScratchFolder {
protected:
    static constexpr const wchar_t* HANDLER_KEY = L"roblox-studio\\shell\\open\\command";
    void TearDown() override {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"roblox-studio");
        ScratchFolder::TearDown();
    }
    fs::path touch(const fs::path& relative) {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    // The handler as Roblox Studio registers it.
    void register_handler(const std::wstring& command) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, HANDLER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null value name sets the key's default value. The size counts the terminating NUL.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    EnvLookup env() const {
        const std::map<std::string, std::string> vars = {{"USERPROFILE", (dir_ / "home").string()},
                                                         {"APPDATA", (dir_ / "roaming").string()},
                                                         {"PROGRAMDATA", (dir_ / "programdata").string()},
                                                         {"LOCALAPPDATA", (dir_ / "local").string()}};
        return [vars](std::string_view name) -> std::optional<std::string> {
            const auto it = vars.find(std::string(name));
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
};

// Without a registry reader argument, the real HKEY_CLASSES_ROOT is read. The all-users shortcut
// in capitals still matches.
TEST_F(StudioTargets, ShortcutsHandlerAndVersionsFromTheRealRegistryAndFiles) {
    const fs::path desktop = touch("home/Desktop/Roblox Studio.lnk");
    const fs::path menu = touch("programdata/Microsoft/Windows/Start Menu/Programs/Roblox/ROBLOX STUDIO.lnk");
    const fs::path older = touch("local/Roblox/Versions/version-1/RobloxStudioBeta.exe");
    const fs::path newer = touch("local/Roblox/Versions/version-2/RobloxStudioBeta.exe");
    // Only older is set back, so newer keeps its fresh write time and sorts first.
    fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
    const fs::path handler = touch("Program Files/Roblox/Studio.exe");
    register_handler(L"\"" + handler.wstring() + L"\" %1");
    EXPECT_EQ(windows_roblox_studio_launch_targets(env()), (std::vector<fs::path>{desktop, menu, handler, newer, older}));

    // The handler naming a version in other letter case is the same file to Windows.
    std::wstring shouted = newer.wstring();
    // The list keeps the handler's spelling once, in the handler's place, and drops newer's own
    // entry, because the two paths name one file on Windows.
    for (wchar_t& c : shouted) c = static_cast<wchar_t>(towupper(c));
    register_handler(shouted);
    EXPECT_EQ(windows_roblox_studio_launch_targets(env()), (std::vector<fs::path>{desktop, menu, fs::path(shouted), older}));

    // The default value is replaced with a REG_DWORD under the same key.
    const DWORD number = 1;
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, HANDLER_KEY, 0, KEY_ALL_ACCESS, &key);
    RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
    EXPECT_EQ(windows_roblox_studio_launch_targets(env()), (std::vector<fs::path>{desktop, menu, newer, older}))
        << "a handler value that is not text adds nothing";
}

TEST_F(ScratchFolder, OpeningAFolderCreatesItAndHandsItToTheShell) {
    // Wine's shell opens it in its explorer, which stays until the test script ends the Wine session.
    const fs::path staging = dir_ / "Zelvo" / "RobloxBridge" / "staging-models";
    // Only creating the folder is checked, because no output from the shell is read.
    EXPECT_NO_THROW(open_directory(staging));
    EXPECT_TRUE(fs::is_directory(staging));
}

}  // namespace
}  // namespace zelvo::platform
