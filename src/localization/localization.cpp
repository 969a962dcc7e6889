/*
 * Chooses a locale for the user and the Studio plugin and turns translation keys into text.
 * LocaleCatalog reads the shipped manifest of locale identifiers and names once. It maps any raw
 * locale string onto a locale by trying an exact match, then the alias table, then the language
 * table, and finally DEFAULT_LOCALE. Each locale's JSON table is loaded on first use into a cache
 * guarded by a mutex. translate and plugin_translations fall back to the DEFAULT_LOCALE table and
 * then to the key itself. LocalizationStore keeps the last Studio locale on disk, and without one
 * it uses the locale detected from BRIDGE_LOCALE or the operating system.
 */
#include "localization/localization.hpp"

#include "core/config.hpp"
#include "platform/executable.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace zelvo::localization {
namespace fs = std::filesystem;

namespace {

struct Mapping {
    std::string_view from;
    std::string_view to;
};

// Whole candidates that name a locale under another tag.
constexpr Mapping ALIASES[] = {
    {"fil", "fil-ph"}, {"no", "nb-no"},      {"zh-hans", "zh-cn"}, {"zh-sg", "zh-cn"},
    {"zh-hant", "zh-tw"}, {"zh-hk", "zh-tw"}, {"zh-mo", "zh-tw"},
};

// A language without a supported region goes to the locale Roblox Studio uses for it.
constexpr Mapping LANGUAGES[] = {
    {"bg", "bg-bg"}, {"bn", "bn-bd"}, {"bs", "bs-ba"}, {"cs", "cs-cz"}, {"da", "da-dk"}, {"de", "de-de"},
    {"el", "el-gr"}, {"en", "en-us"}, {"es", "es-es"}, {"et", "et-ee"}, {"fi", "fi-fi"}, {"fr", "fr-fr"},
    {"hi", "hi-in"}, {"hr", "hr-hr"}, {"hu", "hu-hu"}, {"id", "id-id"}, {"it", "it-it"}, {"ja", "ja-jp"},
    {"ka", "ka-ge"}, {"kk", "kk-kz"}, {"km", "km-kh"}, {"ko", "ko-kr"}, {"lt", "lt-lt"}, {"lv", "lv-lv"},
    {"ms", "ms-my"}, {"my", "my-mm"}, {"nb", "nb-no"}, {"nl", "nl-nl"}, {"pl", "pl-pl"}, {"pt", "pt-br"},
    {"ro", "ro-ro"}, {"ru", "ru-ru"}, {"si", "si-lk"}, {"sk", "sk-sk"}, {"sl", "sl-sl"}, {"sq", "sq-al"},
    {"sr", "sr-rs"}, {"sv", "sv-se"}, {"th", "th-th"}, {"tr", "tr-tr"}, {"vi", "vi-vn"}, {"yue", "zh-yue"},
    {"zh", "zh-cn"},
};

// A linear scan that returns the first match. Keys are compared exactly, so callers must pass the
// lower-cased, hyphenated form.
std::optional<std::string_view> look_up(const auto& table, std::string_view key) {
    for (const Mapping& m : table) {
        if (m.from == key) return m.to;
    }
    return std::nullopt;
}

// A missing, unreadable or malformed file gives nothing.
std::optional<Json> read_json_file(const fs::path& path) {
    try {
        // When read_file returns no text, the function falls through and also returns nothing.
        const std::optional<std::string> text = files::read_file(path);
        if (text) return json_text::parse(*text);
    } catch (const std::exception&) {  // a parse error, or a read error such as a folder in its place
    }
    return std::nullopt;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty LANG does not hide the next variable in the
    // list.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The operating system's language-and-territory name, such as "de_DE" or "de-DE".
std::optional<std::string> os_locale_name() {
#if defined(_WIN32)
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    // n counts the terminating null, so 1 or less means there is no name. For "de-DE", n is 6 and
    // the loop copies 5 characters, putting '?' in place of anything outside ASCII.
    const int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (n <= 1) return std::nullopt;
    std::string ascii;
    for (int i = 0; i + 1 < n; ++i) ascii.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
    return ascii;
#elif defined(__APPLE__)
    // Applications started from the Finder carry no LANG; the user's choice lives in the preferences.
    CFLocaleRef locale = CFLocaleCopyCurrent();
    // CFLocaleCopyCurrent returns an owned reference, which is released below whether or not the
    // copy succeeded. A name that does not fit in the 256-byte buffer leaves result empty.
    std::optional<std::string> result;
    char buffer[256];
    if (CFStringGetCString(CFLocaleGetIdentifier(locale), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
        result = buffer;
    }
    CFRelease(locale);
    return result;
#else
    // The variables that choose the language of program messages, in the order the C library reads them.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = environment(name)) return value;
    }
    return std::nullopt;
#endif
}

}  // namespace

const fs::path& default_localization_file() {
    // Computed on the first call and kept for the life of the process.
    static const fs::path file = app_data_dir() / "localization.json";
    return file;
}

// Works in one pass: "{{" and "}}" give literal braces, "{name}" is replaced from values, and
// anything else gives nothing so the caller can fall back. For example, "Hi {who}, {{ok}}" with
// who=Ann gives "Hi Ann, {ok}".
std::optional<std::string> format_template(std::string_view text, const TemplateValues& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // doubled looks one character ahead, so a lone '}', including one at the very end, fails
        // the template.
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '}') {
            if (!doubled) return std::nullopt;
            out.push_back('}');
            i += 2;
        } else if (c != '{') {
            out.push_back(c);
            ++i;
        } else if (doubled) {
            out.push_back('{');
            i += 2;
        } else {
            // The name runs to the first '}' after the brace, so a nested '{' falls inside the
            // name and is refused by the check below.
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view name = text.substr(i + 1, close - i - 1);
            // Empty names, all-digit names such as "0", and names containing any of the characters
            // {!:.[ are refused, so only plain named fields are substituted.
            if (name.empty() || text::is_ascii_digits(name) || name.find_first_of("{!:.[") != std::string_view::npos) {
                return std::nullopt;
            }
            const auto value = values.find(name);
            // A name missing from values fails the whole template rather than leaving the
            // placeholder in place.
            if (value == values.end()) return std::nullopt;
            out += value->second;
            i = close + 1;
        }
    }
    return out;
}

LocaleCatalog::LocaleCatalog(fs::path directory) : directory_(std::move(directory)) {
    const std::optional<Json> manifest = read_json_file(directory_ / "manifest.json");
    if (!manifest || !manifest->is_object()) {
        throw std::runtime_error("Locale manifest is missing or malformed: " + (directory_ / "manifest.json").string());
    }
    // locale_names_ and supported_locales_ follow the order in which the Json object yields its
    // members, and each name goes through json_text::as_text.
    for (auto it = manifest->begin(); it != manifest->end(); ++it) {
        locale_names_.emplace_back(it.key(), json_text::as_text(it.value()));
        supported_locales_.push_back(it.key());
    }
    // Construction fails unless DEFAULT_LOCALE is listed, because normalize and translate fall
    // back to it.
    if (std::find(supported_locales_.begin(), supported_locales_.end(), DEFAULT_LOCALE) == supported_locales_.end()) {
        throw std::runtime_error("Locale manifest does not list " + std::string(DEFAULT_LOCALE));
    }
}

const LocaleCatalog& LocaleCatalog::shipped() {
    // The catalog is built on first use. If the lambda throws, the static stays uninitialised and
    // the next call tries again.
    static const LocaleCatalog catalog = [] {
        const std::optional<fs::path>& root = platform::resource_root();
        if (!root) throw std::runtime_error("Locale resources not found (looked beside the program and in the source tree)");
        return LocaleCatalog(*root / "locales");
    }();
    return catalog;
}

std::string LocaleCatalog::normalize(std::optional<std::string_view> value) const {
    // An absent value becomes empty and ends at DEFAULT_LOCALE. Everything from the first '.' on
    // is dropped before decoding, so "de_AT.UTF-8" becomes "de-at". Unless "de-at" is listed or
    // aliased, the part before the hyphen, "de", then selects "de-de".
    std::string_view raw = value.value_or("");
    raw = raw.substr(0, raw.find('.'));
    std::string candidate = text::to_lower(text::strip(text::decode_utf8_lossy(raw)));
    std::replace(candidate.begin(), candidate.end(), '_', '-');
    if (std::find(supported_locales_.begin(), supported_locales_.end(), candidate) != supported_locales_.end()) {
        return candidate;
    }
    if (auto target = look_up(ALIASES, candidate)) return std::string(*target);
    // A candidate without a hyphen is looked up whole, because find gives npos and substr then
    // keeps everything.
    if (auto target = look_up(LANGUAGES, std::string_view(candidate).substr(0, candidate.find('-')))) {
        return std::string(*target);
    }
    return std::string(DEFAULT_LOCALE);
}

const TranslationTable& LocaleCatalog::table_of(const std::string& identifier) const {
    // The lock is held during the load too, so two threads asking for the same locale read its
    // file only once. A missing file, or one that is not an object, is cached as an empty table
    // and not read again; members that are not strings are skipped.
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(identifier); it != cache_.end()) return it->second;
    TranslationTable table;
    if (const std::optional<Json> file = read_json_file(directory_ / (identifier + ".json")); file && file->is_object()) {
        for (auto it = file->begin(); it != file->end(); ++it) {
            if (it.value().is_string()) table.emplace(it.key(), it.value().get<std::string>());
        }
    }
    return cache_.emplace(identifier, std::move(table)).first->second;
}

const TranslationTable& LocaleCatalog::translations(std::optional<std::string_view> locale) const {
    return table_of(normalize(locale));
}

std::string LocaleCatalog::translate(std::optional<std::string_view> locale, std::string_view key,
                                     const TemplateValues& values) const {
    // The text chosen is a non-empty entry of the selected locale, else the English entry, else
    // the key itself. If the chosen text cannot be formatted, the English text is tried, and if
    // that also fails it is returned unformatted.
    const TranslationTable& english = table_of(std::string(DEFAULT_LOCALE));
    const auto english_entry = english.find(key);
    const std::string fallback = english_entry != english.end() ? english_entry->second : std::string(key);

    const TranslationTable& selected = translations(locale);
    const auto entry = selected.find(key);
    const std::string& chosen = entry != selected.end() && !entry->second.empty() ? entry->second : fallback;
    if (auto text = format_template(chosen, values)) return *text;
    if (auto text = format_template(fallback, values)) return *text;
    return fallback;
}

Json LocaleCatalog::plugin_translations(std::optional<std::string_view> locale) const {
    const TranslationTable& english = table_of(std::string(DEFAULT_LOCALE));
    const TranslationTable& selected = translations(locale);
    Json strings = Json::object();
    for (std::string_view key : PLUGIN_TRANSLATION_KEYS) {
        // Unlike translate, an empty string in the selected table is used as it is, and nothing is
        // formatted.
        const std::string* text = nullptr;
        if (const auto own = selected.find(key); own != selected.end()) {
            text = &own->second;
        } else if (const auto fallback = english.find(key); fallback != english.end()) {
            text = &fallback->second;
        }
        strings[std::string(key)] = text != nullptr ? *text : std::string(key);
    }
    return strings;
}

const std::vector<std::pair<std::string, std::string>>& locale_names() { return LocaleCatalog::shipped().locale_names(); }
const std::vector<std::string>& supported_locales() { return LocaleCatalog::shipped().supported_locales(); }

std::string normalize_locale(std::optional<std::string_view> value) { return LocaleCatalog::shipped().normalize(value); }

const TranslationTable& translations(std::optional<std::string_view> locale) {
    return LocaleCatalog::shipped().translations(locale);
}

std::string translate(std::optional<std::string_view> locale, std::string_view key, const TemplateValues& values) {
    return LocaleCatalog::shipped().translate(locale, key, values);
}

Json plugin_translations(std::optional<std::string_view> locale) {
    return LocaleCatalog::shipped().plugin_translations(locale);
}

std::string detect_system_locale() {
    // BRIDGE_LOCALE, when set and not empty, takes precedence over the operating system. Either
    // value goes through normalize_locale.
    if (auto configured = environment("BRIDGE_LOCALE")) return normalize_locale(*configured);
    const std::optional<std::string> name = os_locale_name();
    return normalize_locale(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

Json LocalizationSnapshot::to_dict() const {
    return Json{{"mode", mode}, {"locale", locale}, {"studioLocale", studio_locale ? Json(*studio_locale) : Json()}};
}

// The system locale is detected once, at construction. A studioLocale that is absent or falsy, or
// a file that cannot be read, leaves studio_locale_ empty.
LocalizationStore::LocalizationStore(fs::path path) : path_(std::move(path)), system_locale_(detect_system_locale()) {
    const std::optional<Json> file = read_json_file(path_);
    if (!file || !file->is_object()) return;
    const auto member = file->find("studioLocale");
    if (member != file->end() && json_text::truthy(*member)) studio_locale_ = normalize_locale(json_text::as_text(*member));
}

LocalizationSnapshot LocalizationStore::snapshot_locked() const {
    // The effective locale is the last Studio locale if there is one, else the system locale. The
    // mode is always AUTO_LOCALE_MODE.
    return LocalizationSnapshot{std::string(AUTO_LOCALE_MODE), studio_locale_.value_or(system_locale_), studio_locale_};
}

LocalizationSnapshot LocalizationStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
}

LocalizationSnapshot LocalizationStore::observe_studio_locale(std::optional<std::string_view> locale) {
    // An absent or empty report changes nothing, so a Studio that sends no locale keeps the
    // remembered one.
    if (!locale || locale->empty()) return snapshot();
    const std::string normalized = normalize_locale(*locale);
    std::lock_guard lock(mutex_);
    // The file is written only when the normalized value changes, and the write happens under the
    // lock, so writes follow the order of the changes.
    if (studio_locale_ != normalized) {
        studio_locale_ = normalized;
        files::write_file_atomic(path_, json_text::to_pretty(Json{{"studioLocale", normalized}}));
    }
    return snapshot_locked();
}

}  // namespace zelvo::localization
