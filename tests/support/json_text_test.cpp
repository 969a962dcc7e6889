/*
 * Pins down json_text's output and parsing against Python's conventions: how doubles are written,
 * the three writers' spacing and escaping, Python-style str and truth, and which inputs the parser
 * refuses. Each case pairs an input with its exact expected text.
 */
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvo::json_text {
namespace {

// Whole-valued doubles keep ".0"; exponent form starts at 1e16 and below 1e-4, with at least two
// exponent digits, as in 1e-05.
TEST(JsonText, DoublesInShortestRoundTripForm) {
    struct Case {
        double value;
        std::string_view text;
    };
    // 1234567890123456.7 has no exact double; the nearest one prints as ...8, the shortest text
    // that reads back to it.
    const Case cases[] = {
        {100.0, "100.0"},         {-0.0, "-0.0"},        {0.0, "0.0"},
        {0.0001, "0.0001"},       {1e-05, "1e-05"},      {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},          {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {1234567890123456.7, "1234567890123456.8"},       {3.571428571428571, "3.571428571428571"},
        {0.1, "0.1"},             {-2.5e-7, "-2.5e-07"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text);
    // NaN has no JSON form, so it throws instead of printing.
    EXPECT_THROW(format_double(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(JsonText, ThreeWritersKeepOrderAndEscapeAsSpecified) {
    // Keys inserted as b, a, e come out in that order from every writer.
    Json v = Json::object();
    v["b"] = "\u00e9\U0001F600/\x7f\x1b\"\\\n";
    v["a"] = Json::array({1, 2.0, nullptr, true});
    v["e"] = Json::object();
    EXPECT_EQ(to_wire(v), "{\"b\":\"\u00e9\U0001F600/\x7f\\u001b\\\"\\\\\\n\",\"a\":[1,2.0,null,true],\"e\":{}}");
    // The ASCII form escapes each non-ASCII code point, the emoji as a surrogate pair, and
    // separates with ", " and ": ".
    EXPECT_EQ(to_one_line_ascii(v),
              "{\"b\": \"\\u00e9\\ud83d\\ude00/\\u007f\\u001b\\\"\\\\\\n\", \"a\": [1, 2.0, null, true], \"e\": {}}");
    // The pretty form indents two spaces per level and writes an empty object as {}.
    EXPECT_EQ(to_pretty(v),
              "{\n  \"b\": \"\u00e9\U0001F600/\x7f\\u001b\\\"\\\\\\n\",\n  \"a\": [\n    1,\n    2.0,\n    null,\n"
              "    true\n  ],\n  \"e\": {}\n}");
    EXPECT_EQ(to_pretty(Json::parse(R"({"studioLocale":"de-de"})")), "{\n  \"studioLocale\": \"de-de\"\n}");
}

// Top-level strings print bare; inside containers strings take single quotes unless they hold a
// single quote and no double quote, and with both they take single quotes and escape the single
// one.
TEST(JsonText, AsTextFollowsPythonStr) {
    struct Case {
        const char* json;
        std::string_view text;
    };
    const Case cases[] = {
        {"\"x\"", "x"},        {"true", "True"},          {"false", "False"},
        {"null", "None"},      {"5", "5"},                {"5.0", "5.0"},
        {"1e16", "1e+16"},     {"-0.0", "-0.0"},          {"[1, \"a\", null, true]", "[1, 'a', None, True]"},
        {"{\"a\": null}", "{'a': None}"},                 {"[\"it's\"]", "[\"it's\"]"},
        {"[\"it's \\\"x\\\"\"]", "['it\\'s \"x\"']"},
    };
    for (const auto& c : cases) EXPECT_EQ(as_text(parse(c.json)), c.text) << c.json;
}

TEST(JsonText, TruthFollowsPython) {
    // Zero of either sign, empty strings and empty containers are false; any non-empty string,
    // even "0" or "false", is true.
    for (const char* f : {"false", "null", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(parse(f))) << f;
    for (const char* t : {"true", "1", "\"0\"", "\"false\"", "\" \"", "[0]", "-1"}) EXPECT_TRUE(truthy(parse(t))) << t;
}

TEST(JsonText, ParseRefusesWhatTheConventionalReaderWouldAccept) {
    // Refused: NaN and infinities, a lone surrogate escape, 1E400 which overflows a double,
    // trailing text, empty input, a trailing comma and an overlong UTF-8 sequence.
    for (const char* bad : {"NaN", "[Infinity]", "-Infinity", "\"\\ud800\"", "1E400", "{} x", "", "[1,]",
                            "\"\xC0\x80\""})
        EXPECT_THROW(parse(bad), JsonParseError) << bad;
    // A byte-order mark is refused by default, accepted once with Bom::accept, and a second one is
    // still refused.
    EXPECT_THROW(parse("\xEF\xBB\xBF{}"), JsonParseError);
    EXPECT_EQ(parse("\xEF\xBB\xBF{}", Bom::accept), Json::object());
    EXPECT_THROW(parse("\xEF\xBB\xBF\xEF\xBB\xBF{}", Bom::accept), JsonParseError);
    // With a repeated key the later value 3 replaces the earlier one.
    EXPECT_EQ(parse(" {\"a\":1,\"b\":2,\"a\":3} \n").dump(), "{\"a\":3,\"b\":2}");
    EXPECT_EQ(parse("\"\\ud83d\\ude00\""), "\U0001F600");
}

}  // namespace
}  // namespace zelvo::json_text
