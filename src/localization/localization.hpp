// Locale choice and translated texts for the window and the Roblox Studio plugin.
#pragma once

#include "support/json_text.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::localization {

inline constexpr std::string_view DEFAULT_LOCALE = "en-us";
inline constexpr std::string_view AUTO_LOCALE_MODE = "auto";

// The texts the Studio plugin receives on every poll, in this order.
inline constexpr std::array<std::string_view, 12> PLUGIN_TRANSLATION_KEYS = {
    "plugin_connecting",      "plugin_hint",         "plugin_auto_import",   "plugin_executable_path",
    "plugin_inserting",       "plugin_inserted",     "plugin_import_failed", "plugin_waiting_zelvo",
    "plugin_connected_paused", "plugin_waiting_model", "plugin_unavailable",  "plugin_auto_paused",
};

// The remembered Studio locale, under the per-user data directory.
const std::filesystem::path& default_localization_file();

using TemplateValues = std::map<std::string, std::string, std::less<>>;
using TranslationTable = std::map<std::string, std::string, std::less<>>;

// Replaces each {name} by its value and each doubled brace by one brace. nullopt when a placeholder names
// no given value, is positional ({} or {0}), uses anything beyond a plain name (conversions, format
// specifications, attribute or index access) or when a brace is unbalanced.
std::optional<std::string> format_template(std::string_view text, const TemplateValues& values);

// The folder of locale files: manifest.json (identifier -> display name, in order) and <identifier>.json.
class LocaleCatalog {
public:
    // Reads the manifest; throws std::runtime_error when it is missing, malformed or lacks "en-us".
    explicit LocaleCatalog(std::filesystem::path directory);

    // The locales under the program's resource root (platform::resource_root). Loaded on first use;
    // throws when no usable folder exists.
    static const LocaleCatalog& shipped();

    const std::filesystem::path& directory() const { return directory_; }
    const std::vector<std::pair<std::string, std::string>>& locale_names() const { return locale_names_; }
    const std::vector<std::string>& supported_locales() const { return supported_locales_; }

    std::string normalize(std::optional<std::string_view> value) const;

    // The table of the normalized locale, read on first use and kept. A missing or unreadable locale
    // file gives an empty table, so every text falls back to English.
    const TranslationTable& translations(std::optional<std::string_view> locale) const;

    // The locale's template (English when it lacks the key or has it empty, the key itself when English
    // lacks it too), formatted; a template that cannot be formatted falls back to English.
    std::string translate(std::optional<std::string_view> locale, std::string_view key,
                          const TemplateValues& values = {}) const;

    // Exactly the plugin keys, in order, unformatted; an empty text in the locale is passed on as empty.
    Json plugin_translations(std::optional<std::string_view> locale) const;

private:
    const TranslationTable& table_of(const std::string& identifier) const;

    std::filesystem::path directory_;
    std::vector<std::pair<std::string, std::string>> locale_names_;
    std::vector<std::string> supported_locales_;
    mutable std::mutex cache_mutex_;
    mutable std::map<std::string, TranslationTable, std::less<>> cache_;
};

// The same operations on the shipped catalog.
const std::vector<std::pair<std::string, std::string>>& locale_names();  // LOCALE_NAMES
const std::vector<std::string>& supported_locales();                     // SUPPORTED_LOCALES
std::string normalize_locale(std::optional<std::string_view> value);
const TranslationTable& translations(std::optional<std::string_view> locale);
std::string translate(std::optional<std::string_view> locale, std::string_view key, const TemplateValues& values = {});
Json plugin_translations(std::optional<std::string_view> locale);

// BRIDGE_LOCALE when set and not empty, else the language the operating system reports, normalized.
std::string detect_system_locale();

struct LocalizationSnapshot {
    std::string mode;
    std::string locale;
    std::optional<std::string> studio_locale;

    // {"mode": ..., "locale": ..., "studioLocale": ... or null}
    Json to_dict() const;
};

// The effective locale: the one Roblox Studio last reported (remembered across restarts), else the
// system locale detected when the store is created.
class LocalizationStore {
public:
    explicit LocalizationStore(std::filesystem::path path = default_localization_file());

    const std::filesystem::path& path() const { return path_; }
    LocalizationSnapshot snapshot() const;

    // Records a locale reported by Roblox Studio and writes the file when it changed. Throws
    // std::filesystem::filesystem_error when the write fails; the new locale stays recorded.
    LocalizationSnapshot observe_studio_locale(std::optional<std::string_view> locale);

private:
    LocalizationSnapshot snapshot_locked() const;

    std::filesystem::path path_;
    std::string system_locale_;
    std::optional<std::string> studio_locale_;
    mutable std::mutex mutex_;
};

}  // namespace zelvo::localization
