/*
 * Tests locale handling: mapping locale names onto the identifiers the catalog serves, filling
 * named placeholders in templates, looking up texts with fallback from the locale's text to
 * English to the key itself, and remembering a Studio-reported locale on disk. LocaleCatalog reads
 * a directory holding manifest.json plus one JSON file per locale. The fixture tests write such a
 * directory into a scratch folder, while the ShippedLocales tests check the real shipped files
 * against English. ScopedEnv steers detect_system_locale and LocalizationStore through environment
 * variables. The placeholders helper gives a reading of template names that does not depend on the
 * code under test, so locale files can be compared with it.
 */
#include "localization/localization.hpp"

#include "importing/scratch_dir.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace zelvo::localization {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// Sets (or, with nullopt, unsets) environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // For each pair the current value is recorded first (nullopt when unset), and only then is the
    // new one applied, so the destructor can put back exactly what was there. The name is copied
    // into a std::string because the const char* it came from lives only as long as the
    // initializer list.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<const char*>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            // nullopt removes the variable, while an empty string sets it to empty text; the
            // detection test below relies on that difference for BRIDGE_LOCALE.
            if (value) {
                ::setenv(name, *value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // Puts back every recorded variable: the old text is restored, and a variable that was unset
    // before the test is removed again.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Name and pre-test value of each variable this object touched, in the order they were given.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every placeholder name of a template, or nullopt when the template is not well formed.
std::optional<std::multiset<std::string>> placeholders(std::string_view text) {
    // Scans left to right. A doubled "{{" is skipped as an escaped brace. Any other "{" takes the
    // text up to the next "}" as one name, even an empty one. A "}" on its own is not checked at
    // all. Example: "{a} {{b}} {a}" gives {"a", "a"}, while "{a" gives nullopt. A multiset keeps
    // repeat counts, so a translation that drops one of two uses of a name differs from English.
    std::multiset<std::string> names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            ++i;
        } else if (text[i] == '{') {
            const std::size_t close = text.find('}', i);
            // A brace with no closing brace after it means the template is malformed.
            if (close == std::string_view::npos) return std::nullopt;
            names.emplace(text.substr(i + 1, close - i - 1));
            // Jumps to the closing brace; the loop's ++i then steps past it.
            i = close;
        }
    }
    return names;
}

// Results need not appear in this catalog's manifest (pt_PT gives pt-br even though only en-us,
// fr-ca and de-at are listed), yet the listed fr-ca and de-at are reached by their
// region-qualified names. Surrounding spaces, including U+3000, and anything after '.' or '@' are
// dropped. Neither letter case nor '_' against '-' changes the result. Unknown, empty, absent, C
// and POSIX input fall back to en-us, as does a byte that is not valid text.
TEST(NormalizeLocale, MapsNamesOntoSupportedIdentifiers) {
    ScratchDir dir;
    write_file(dir / "manifest.json", R"json({"en-us": "English", "fr-ca": "Français (Canada)", "de-at": "Deutsch"})json");
    const LocaleCatalog catalog(dir.path());
    struct Case {
        std::optional<std::string_view> value;
        std::string_view expected;
    };
    // Like fil, "no" maps to nb-no only when bare: "no_NO" falls back to en-us.
    const Case cases[] = {
        {" en_US.UTF-8 ", "en-us"},    {"pt_PT", "pt-br"},      {"zh_HK", "zh-tw"},       {"zh-Hans-CN", "zh-cn"},
        {"no", "nb-no"},               {"no_NO", "en-us"},      {"xx", "en-us"},          {"", "en-us"},
        {std::nullopt, "en-us"},       {"de_DE@euro", "de-de"}, {"C", "en-us"},           {"POSIX", "en-us"},
        {"zh-Hant-TW", "zh-cn"},       {"zh-Hant", "zh-tw"},    {"zh_SG", "zh-cn"},       {"zh-MO", "zh-tw"},
        {"yue", "zh-yue"},             {"yue-HK", "zh-yue"},    {"fil", "fil-ph"},        {"fil_PH", "en-us"},  // fil is an alias only as a whole
        {"sl_SI", "sl-sl"},            {"pt", "pt-br"},         {"FR_CA", "fr-ca"},       {"fr_CA.ISO8859-1", "fr-ca"},
        {"fr", "fr-fr"},               {"de-AT", "de-at"},      {"\u3000ja_JP\u3000", "ja-jp"},
        {".UTF-8", "en-us"},           {"nb_NO", "nb-no"},      {"sr_RS@latin", "sr-rs"}, {"\xff", "en-us"},
    };
    for (const Case& c : cases) {
        // The streamed input names the failing case; an absent value prints as "(absent)".
        EXPECT_EQ(catalog.normalize(c.value), c.expected) << (c.value ? *c.value : "(absent)");
    }
}

// Only bare names present in values are replaced, and doubled braces become single ones. Any other
// use of a brace yields nullopt, never partial text.
TEST(FormatTemplate, ReplacesNamedPlaceholdersAndFailsOnEverythingElse) {
    const TemplateValues values{{"ports", "5331, 60690"}, {"error", "denied {x}"}, {"label", "tutorial"}};
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    };
    // Trace of "{{{label}}}": "{{" gives "{", then "{label}" gives "tutorial", then "}}" gives
    // "}", so the result is "{tutorial}". Spaces, conversions, format specs, attributes and
    // indexes inside braces are all refused.
    const Case cases[] = {
        {"Ports {ports} busy", "Ports 5331, 60690 busy"},
        {"{label}: {error}", "tutorial: denied {x}"},  // values are not formatted again
        {"{{literal}} and }}", "{literal} and }"},
        {"{{{label}}}", "{tutorial}"},
        {"no placeholders", "no placeholders"},
        {"", ""},
        {"{missing}", std::nullopt},
        {"{}", std::nullopt},
        {"{0}", std::nullopt},
        {"{ label }", std::nullopt},
        {"{label!r}", std::nullopt},
        {"{label:>5}", std::nullopt},
        {"{label.x}", std::nullopt},
        {"{label[0]}", std::nullopt},
        {"lone { brace", std::nullopt},
        {"lone } brace", std::nullopt},
        {"{label", std::nullopt},
        {"{la{bel}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_template(c.text, values), c.expected) << c.text;
    }
}

// The manifest lists three locales, but only English and German files are written. The German file
// carries a placeholder English lacks (nutzer), an empty text, a non-string value, a key English
// lacks, and a valid text for a key whose English is malformed, so each fallback path has a case.
class CatalogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "manifest.json", R"({"en-us": "English", "de-de": "Deutsch", "fr-fr": "Français"})");
        write_file(dir / "en-us.json", R"({
            "greeting": "Hello {name}",
            "plain": "Plain",
            "broken_en": "Broken {",
            "plugin_connecting": "Connecting",
            "plugin_hint": "Hint",
            "plugin_inserted": "Inserted"
        })");
        write_file(dir / "de-de.json", R"({
            "greeting": "Hallo {nutzer}",
            "plain": "",
            "broken_en": "Kaputt {name}",
            "only_german": "Nur {name}",
            "plugin_connecting": "Verbinde",
            "plugin_hint": "",
            "not_text": 5
        })");
        // fr-fr.json is missing on purpose
    }
    ScratchDir dir;
};

// As the cases show, the locale's text is used when it is non-empty and formats with the given
// values. Failing that, English is formatted. If that also fails, English's raw text is returned.
// A key with no string in either file returns the key. Extra values are ignored, and the locale is
// normalized first (de_DE.UTF-8). Trace of the last case: "Kaputt {name}" lacks name and "Broken
// {" cannot format, so the raw "Broken {" comes back.
TEST_F(CatalogFiles, TranslateFallsBackToEnglishThenToTheKey) {
    const LocaleCatalog catalog(dir.path());
    struct Case {
        std::string_view locale, key;
        TemplateValues values;
        std::string expected;
    };
    const Case cases[] = {
        // the German template names a value the caller does not pass: English, formatted
        {"de-de", "greeting", {{"name", "Ana"}}, "Hello Ana"},
        {"de_DE.UTF-8", "greeting", {{"name", "Ana"}, {"nutzer", "Bo"}}, "Hallo Bo"},
        {"de-de", "plain", {}, "Plain"},  // an empty text shows English
        {"de-de", "only_german", {{"name", "Ana"}}, "Nur Ana"},
        {"de-de", "not_text", {}, "not_text"},
        {"de-de", "unknown_key", {}, "unknown_key"},
        {"fr-fr", "greeting", {{"name", "Ana"}}, "Hello Ana"},  // missing locale file
        {"en-us", "greeting", {}, "Hello {name}"},             // English itself unformattable: raw
        {"de-de", "broken_en", {{"name", "Ana"}}, "Kaputt Ana"},
        {"de-de", "broken_en", {}, "Broken {"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catalog.translate(c.locale, c.key, c.values), c.expected) << c.locale << " " << c.key;
    }
}

// One entry per PLUGIN_TRANSLATION_KEYS, in that order. An empty locale text is kept as it is. A
// key the locale lacks takes English (plugin_inserted), and a key missing from both files gives
// the key itself (plugin_auto_paused).
TEST_F(CatalogFiles, PluginStringsKeepEmptyTextsAndComeInKeyOrder) {
    const LocaleCatalog catalog(dir.path());
    const Json strings = catalog.plugin_translations("de-de");
    // Fatal so the loop below, which indexes PLUGIN_TRANSLATION_KEYS by position, cannot run past
    // its end if the object had more entries.
    ASSERT_EQ(strings.size(), PLUGIN_TRANSLATION_KEYS.size());
    std::size_t i = 0;
    for (auto it = strings.begin(); it != strings.end(); ++it, ++i) EXPECT_EQ(it.key(), PLUGIN_TRANSLATION_KEYS[i]);
    EXPECT_EQ(strings["plugin_connecting"], "Verbinde");
    EXPECT_EQ(strings["plugin_hint"], "");  // passed on empty, unlike translate
    EXPECT_EQ(catalog.translate("de-de", "plugin_hint"), "Hint");
    EXPECT_EQ(strings["plugin_inserted"], "Inserted");
    EXPECT_EQ(strings["plugin_auto_paused"], "plugin_auto_paused");
}

// Eight threads ask at once for the German table under two spellings. All must get the same
// address, so "de" and "de_DE" land on one cached table that is built a single time.
TEST_F(CatalogFiles, TablesAreReadOnceAndShareableAcrossThreads) {
    const LocaleCatalog catalog(dir.path());
    std::vector<const TranslationTable*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value and each thread writes only its own slot of seen, so no element
        // is shared between threads.
        threads.emplace_back([&, i] { seen[i] = &catalog.translations(i % 2 ? "de" : "de_DE"); });
    }
    // Joining before reading seen makes every thread's write visible here.
    for (auto& t : threads) t.join();
    for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
    EXPECT_EQ(seen[0]->at("greeting"), "Hallo {nutzer}");
    // the cached table stays even when the file changes
    write_file(dir / "de-de.json", R"({"greeting": "Anders"})");
    EXPECT_EQ(catalog.translate("de-de", "greeting", {{"nutzer", "Bo"}}), "Hallo Bo");
}

// A usable manifest must be a JSON object containing en-us. Rejected here: empty text, an array,
// an object without en-us, truncated JSON, and leading bytes before an otherwise valid object. A
// directory with no manifest at all also throws.
TEST(LocaleCatalog, RefusesAManifestThatCannotBeUsed) {
    const std::string_view manifests[] = {"", "[\"en-us\"]", "{\"de-de\": \"Deutsch\"}", "{\"en-us\": ", "\xEF\xBB\xBF{\"en-us\": \"English\"}"};
    for (std::string_view manifest : manifests) {
        ScratchDir dir;
        write_file(dir / "manifest.json", manifest);
        EXPECT_THROW(LocaleCatalog{dir.path()}, std::runtime_error) << manifest;
    }
    ScratchDir empty;
    EXPECT_THROW(LocaleCatalog{empty.path()}, std::runtime_error);
}

TEST(ShippedLocales, AreFoundBesideTheProgramInTheBuildTree) {
    // fs::equivalent compares the entries on disk, so the ".." segment and other spellings of the
    // same folder still match.
    const fs::path expected = fs::path(ZELVO_BIN_DIR) / ".." / "share" / "zelvo-roblox-bridge" / "locales";
    EXPECT_TRUE(fs::equivalent(LocaleCatalog::shipped().directory(), expected));
    // en-us comes first, and locale_names has exactly one entry per supported locale.
    EXPECT_EQ(supported_locales().front(), "en-us");
    EXPECT_EQ(locale_names().size(), supported_locales().size());
}

// The English table must hold exactly window_keys plus PLUGIN_TRANSLATION_KEYS, with no extras and
// none missing. Each text must be non-empty, and its distinct placeholder names must equal the set
// listed in wanted_placeholders; texts not listed there must have no placeholders.
TEST(ShippedLocales, EnglishHoldsEveryKeyTheProgramUses) {
    const std::string_view window_keys[] = {
        "status", "import_progress", "current_file", "import_log", "clear", "open_retained_folder",
        "size_limit_retained_progress", "mesh_limit_progress", "studio_insertion_failed_retained_progress",
        "connected", "not_connected", "sign_in_required", "start_roblox_studio", "sign_in_and_start_studio",
        "could_not_open_roblox", "could_not_open_folder", "could_not_open_link", "no_browser", "account_status",
        "checking_sign_in", "sign_in_with_roblox", "updating_account", "signing_out", "waiting_sign_in",
        "please_wait", "sign_in_unavailable", "oauth_not_configured", "permission_required",
        "permission_required_message", "sign_in_again", "signed_in", "account_connected", "signed_in_ready",
        "sign_out", "account_attention", "signed_in_no_creator", "account_not_signed_in",
        "account_sign_in_guidance", "bridge_already_running_title", "bridge_already_running",
        "bridge_ports_in_use_title", "bridge_ports_in_use",
    };
    const TranslationTable& english = translations("en-us");
    std::set<std::string_view> expected(std::begin(window_keys), std::end(window_keys));
    expected.insert(PLUGIN_TRANSLATION_KEYS.begin(), PLUGIN_TRANSLATION_KEYS.end());
    std::set<std::string_view> present;
    for (const auto& [key, text] : english) {
        present.insert(key);
        EXPECT_FALSE(text.empty()) << key;
    }
    EXPECT_EQ(present, expected);

    const std::map<std::string_view, std::set<std::string>> wanted_placeholders = {
        {"could_not_open_roblox", {"error"}}, {"could_not_open_folder", {"error"}},
        {"could_not_open_link", {"label", "error"}}, {"no_browser", {"label"}},
        {"signed_in_ready", {"account"}}, {"signed_in_no_creator", {"account"}},
        {"bridge_already_running", {"ports"}}, {"bridge_ports_in_use", {"ports"}},
    };
    for (const auto& [key, text] : english) {
        const auto names = placeholders(text);
        // Fatal because names is dereferenced next.
        ASSERT_TRUE(names) << key;
        const auto wanted = wanted_placeholders.find(key);
        // Duplicates collapse here, so a text using {error} twice still matches {"error"}.
        const std::set<std::string> unique(names->begin(), names->end());
        EXPECT_EQ(unique, wanted == wanted_placeholders.end() ? std::set<std::string>{} : wanted->second) << key;
    }
}

// The shipped directory must hold exactly one file per supported locale besides manifest.json.
// Each file must parse as a JSON object the size of English, and must give every English key a
// non-empty text with the same placeholder multiset.
TEST(ShippedLocales, EveryLocaleHoldsEveryKeyWithTheEnglishPlaceholders) {
    const LocaleCatalog& catalog = LocaleCatalog::shipped();
    const TranslationTable& english = catalog.translations("en-us");
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(catalog.directory())) {
        // stem drops the extension, so "de-de.json" counts as "de-de".
        if (entry.path().filename() != "manifest.json") files.insert(entry.path().stem().string());
    }
    EXPECT_EQ(files, std::set<std::string>(supported_locales().begin(), supported_locales().end()));

    for (const std::string& locale : supported_locales()) {
        SCOPED_TRACE(locale);
        // The file must be valid JSON by itself: a broken file would silently show English.
        const std::optional<std::string> text = files::read_file(catalog.directory() / (locale + ".json"));
        ASSERT_TRUE(text);
        const Json file = json_text::parse(*text);
        ASSERT_TRUE(file.is_object());
        // Equal size, together with every English key being present below, rules out extra keys.
        EXPECT_EQ(file.size(), english.size());
        const TranslationTable& table = catalog.translations(locale);
        // Each supported identifier must normalize to itself.
        EXPECT_EQ(catalog.normalize(locale), locale);
        std::size_t same_as_english = 0;
        for (const auto& [key, english_text] : english) {
            const auto entry = table.find(key);
            ASSERT_NE(entry, table.end()) << key;
            EXPECT_FALSE(entry->second.empty()) << key;
            EXPECT_EQ(placeholders(entry->second), placeholders(english_text)) << key;
            if (entry->second == english_text) ++same_as_english;
        }
        // A few texts may read the same ("Status"); a file that mostly does was never translated.
        if (locale != "en-us") {
            // Fewer than one in ten texts may equal English: with 120 keys, 11 identical texts
            // pass, but 12 fail because 12 * 10 is not below 120.
            EXPECT_LT(same_as_english * 10, english.size());
        }
    }
}

// Each language or alias must normalize to a supported locale. Only "en" may land on en-us, so a
// name that silently falls through to the default fails.
TEST(ShippedLocales, EveryNormalizationTargetHasALocale) {
    const std::string_view languages[] = {"fil", "no", "zh-hans", "zh-sg", "zh-hant", "zh-hk", "zh-mo", "bg", "bn",
                                          "bs", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hi", "hr",
                                          "hu", "id", "it", "ja", "ka", "kk", "km", "ko", "lt", "lv", "ms", "my",
                                          "nb", "nl", "pl", "pt", "ro", "ru", "si", "sk", "sl", "sq", "sr", "sv",
                                          "th", "tr", "vi", "yue", "zh"};
    const auto& supported = supported_locales();
    for (std::string_view language : languages) {
        const std::string target = normalize_locale(language);
        EXPECT_NE(std::find(supported.begin(), supported.end(), target), supported.end()) << language;
        EXPECT_TRUE(language == "en" || target != "en-us") << language;
    }
}

// BRIDGE_LOCALE wins even over LC_ALL. In the environment-only cases, an empty BRIDGE_LOCALE
// counts as unset, LC_MESSAGES wins over LANG when LC_ALL is unset, and with nothing set the
// result is en-us.
TEST(DetectSystemLocale, PrefersBridgeLocaleOverTheSystem) {
    {
        const ScopedEnv env{{"BRIDGE_LOCALE", "fr"}, {"LC_ALL", "de_DE.UTF-8"}};
        EXPECT_EQ(detect_system_locale(), "fr-fr");
    }
#if !defined(_WIN32) && !defined(__APPLE__)
    {
        const ScopedEnv env{{"BRIDGE_LOCALE", ""}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", "ja_JP.UTF-8"},
                            {"LANG", "de_DE.UTF-8"}};
        EXPECT_EQ(detect_system_locale(), "ja-jp");
    }
    {
        const ScopedEnv env{{"BRIDGE_LOCALE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                            {"LANG", std::nullopt}};
        EXPECT_EQ(detect_system_locale(), "en-us");
    }
#endif
}

// BRIDGE_LOCALE is pinned to en_GB, which normalizes to en-us, so each store starts from a known
// system locale. file is built from dir, so it must stay declared after dir. Its state folder does
// not exist yet.
class LocalizationStoreTest : public ::testing::Test {
protected:
    ScopedEnv env{{"BRIDGE_LOCALE", "en_GB"}};
    ScratchDir dir;
    fs::path file = dir / "state" / "localization.json";
};

// A fresh store reports mode auto and no Studio locale, serializes studioLocale as null, and
// writes nothing until the locale changes.
TEST_F(LocalizationStoreTest, FreshStoreFollowsTheSystemLocale) {
    const LocalizationStore store(file);
    const LocalizationSnapshot snapshot = store.snapshot();
    EXPECT_EQ(snapshot.mode, "auto");
    EXPECT_EQ(snapshot.locale, "en-us");
    EXPECT_EQ(snapshot.studio_locale, std::nullopt);
    EXPECT_EQ(json_text::to_wire(snapshot.to_dict()), R"({"mode":"auto","locale":"en-us","studioLocale":null})");
    EXPECT_FALSE(fs::exists(file));
}

// observe_studio_locale normalizes the value, adopts it as the locale, and writes the file only
// when the result differs from the stored one. The write goes through localization.tmp, which must
// not remain afterwards.
TEST_F(LocalizationStoreTest, RemembersTheStudioLocaleAcrossRestarts) {
    {
        LocalizationStore store(file);
        const LocalizationSnapshot snapshot = store.observe_studio_locale("de_DE");
        EXPECT_EQ(snapshot.locale, "de-de");
        EXPECT_EQ(snapshot.studio_locale, "de-de");
        EXPECT_EQ(files::read_file(file), "{\n  \"studioLocale\": \"de-de\"\n}");
        EXPECT_FALSE(fs::exists(dir / "state" / "localization.tmp"));

        // the same locale again, and an absent or empty one, leave the file alone
        fs::remove(file);
        EXPECT_EQ(store.observe_studio_locale("de-DE").locale, "de-de");
        EXPECT_EQ(store.observe_studio_locale(std::nullopt).locale, "de-de");
        EXPECT_EQ(store.observe_studio_locale("").locale, "de-de");
        EXPECT_FALSE(fs::exists(file));
        store.observe_studio_locale("ja");
        EXPECT_EQ(files::read_file(file), "{\n  \"studioLocale\": \"ja-jp\"\n}");
    }
    // The first store is destroyed by now, so this value can only come from the file.
    const LocalizationStore reopened(file);
    EXPECT_EQ(reopened.snapshot().locale, "ja-jp");
    EXPECT_EQ(reopened.snapshot().studio_locale, "ja-jp");
}

// Only a non-empty studioLocale in a well-formed JSON object is taken up. A number is read by its
// text form and normalized, which gives en-us. null, false, empty text, a missing key, an array,
// leading bytes, a byte that is not valid text, trailing text and an empty file all mean no Studio
// locale. The locale then follows the fixture's en-us.
TEST_F(LocalizationStoreTest, UnusableFilesMeanNoStudioLocale) {
    struct Case {
        std::string_view content;
        std::optional<std::string_view> studio_locale;
    };
    const Case cases[] = {
        {R"({"studioLocale": "FR_fr"})", "fr-fr"},
        {R"({"studioLocale": "ko-KR", "other": 1})", "ko-kr"},
        {R"({"studioLocale": 5})", "en-us"},  // a value that is not text counts by its text form
        {R"({"studioLocale": ""})", std::nullopt},
        {R"({"studioLocale": null})", std::nullopt},
        {R"({"studioLocale": false})", std::nullopt},
        {R"({"other": "de"})", std::nullopt},
        {R"(["de-de"])", std::nullopt},
        {"\xEF\xBB\xBF{\"studioLocale\": \"de-de\"}", std::nullopt},
        {"{\"studioLocale\": \"de-de\xff\"}", std::nullopt},
        {R"({"studioLocale": "de-de"} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(file, c.content);
        const LocalizationStore store(file);
        EXPECT_EQ(store.snapshot().studio_locale, c.studio_locale) << c.content;
        EXPECT_EQ(store.snapshot().locale, c.studio_locale.value_or("en-us")) << c.content;
    }
    fs::remove(file);
    // A folder where the file should be cannot be read as the file, yet construction still
    // succeeds with no Studio locale.
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_EQ(LocalizationStore(file).snapshot().studio_locale, std::nullopt);
}

// blocker is a regular file, so the store's folder cannot be created. Construction still succeeds,
// and observe_studio_locale throws only after adopting the new locale in memory.
TEST_F(LocalizationStoreTest, AFailedSaveKeepsTheNewLocaleInMemory) {
    write_file(dir / "blocker", "a file where the folder should be");
    LocalizationStore store(dir / "blocker" / "localization.json");
    EXPECT_THROW(store.observe_studio_locale("it_IT"), fs::filesystem_error);
    EXPECT_EQ(store.snapshot().locale, "it-it");
}

}  // namespace
}  // namespace zelvo::localization
