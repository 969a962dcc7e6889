/*
 * Builds the Studio plugin model and writes it into the plugins folder. The Lua source is read and
 * its line breaks are normalised to LF. It is then escaped into a fixed .rbxmx skeleton that holds
 * one Script. Finally, the whole text is converted to the platform's native line breaks and
 * written directly over the target file.
 */
#include "studio/plugin_installer.hpp"

#include "platform/studio_paths.hpp"
#include "support/files.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace zelvo::studio {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
constexpr std::string_view NATIVE_LINE_BREAK = "\r\n";
#else
constexpr std::string_view NATIVE_LINE_BREAK = "\n";
#endif

// Every CR LF, lone CR and LF becomes `line_break`.
std::string with_line_breaks(std::string_view text, std::string_view line_break) {
    std::string out;
    // Reserves a margin of one byte per 32 for line breaks that grow to two bytes.
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += line_break;
            // A CR directly followed by LF is one line break, so the LF is skipped: "a\r\nb" gives
            // one line_break, not two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Only &, < and > are replaced, which is enough for text inside an element. Every other byte,
// including UTF-8 sequences, is copied as it is.
void append_escaped(std::string& out, std::string_view source) {
    for (const char c : source) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
}

[[noreturn]] void fail(std::errc code, const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

}  // namespace

std::string _rbxmx(std::string_view source) {
    std::string text =
        "<roblox xmlns:xmime=\"http://www.w3.org/2005/05/xmlmime\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"4\">\n"
        "  <External>null</External>\n"
        "  <External>nil</External>\n"
        "  <Item class=\"Script\" referent=\"RBX0000000000000001\">\n"
        "    <Properties>\n"
        "      <bool name=\"Disabled\">false</bool>\n"
        "      <Content name=\"LinkedSource\"><null></null></Content>\n"
        "      <string name=\"Name\">ZelvoBridge</string>\n"
        "      <ProtectedString name=\"Source\">";
    append_escaped(text, source);
    text +=
        "</ProtectedString>\n"
        "    </Properties>\n"
        "  </Item>\n"
        "</roblox>\n";
    return text;
}

std::optional<fs::path> install_studio_plugin_into(const fs::path& source_root, const fs::path& plugins_dir) {
    const fs::path source_path = source_root / fs::path(PLUGIN_SOURCE_REL);
    std::error_code ec;
    if (!fs::is_regular_file(source_path, ec)) return std::nullopt;
    const std::optional<std::string> source = files::read_file(source_path);
    if (!source) fail(std::errc::io_error, "Cannot read the Studio plugin source", source_path);
    // _rbxmx expects LF breaks, so the source is normalised first. The outer pass then turns the
    // skeleton's LFs and the source's LFs into native breaks together.
    const std::string text = with_line_breaks(_rbxmx(with_line_breaks(*source, "\n")), NATIVE_LINE_BREAK);

    fs::create_directories(plugins_dir);
    const fs::path target = plugins_dir / fs::path(INSTALLED_FILENAME);
    // The file is opened in binary mode so the stream adds no CR conversion of its own. trunc
    // replaces an earlier copy in place.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // Uses errno when the failed open left one, and EIO otherwise.
    if (!out) fail(static_cast<std::errc>(errno ? errno : EIO), "Cannot write the Studio plugin", target);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // close() flushes the stream, so a write error that only shows up at the flush is caught here.
    if (!out) fail(std::errc::io_error, "Cannot write the Studio plugin", target);
    return target;
}

std::optional<fs::path> install_studio_plugin(const fs::path& source_root) {
    const std::optional<fs::path> plugins_dir = platform::roblox_plugins_dir();
    // A platform without a plugins folder installs nothing; this is not treated as an error.
    if (!plugins_dir) return std::nullopt;
    return install_studio_plugin_into(source_root, *plugins_dir);
}

}  // namespace zelvo::studio
