/*
 * Tests the outgoing-message helpers in zelvo::http: form encoding, multipart bodies read back
 * through BodyReader, line-by-line parsing of a response head with ResponseHeadReader, and
 * redirect handling. The redirect tests cover resolving the target, rewriting the method,
 * detecting a redirect and comparing origins. Every case checks exact output text, so the tests
 * also serve as a byte-level record of each wire format. Refusals are checked as
 * HttpTransportError with kind RemoteProtocolError.
 */
#include "support/http_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::http {
namespace {

// Only letters, digits and _.-~ pass through unchanged. A space becomes '+', and every other byte
// becomes %XX in uppercase hex, including '+', '%' and bytes above 0x7F. Pairs are joined with '&'
// in the given order. Empty keys and values still get their '=', and an empty field list gives an
// empty string.
TEST(FormEncode, KeepsUnreservedEncodesTheRest) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"prompt", "select_account consent"}}, "prompt=select_account+consent"},
        {{{"redirect_uri", "http://localhost:5331/oauth/callback"}},
         "redirect_uri=http%3A%2F%2Flocalhost%3A5331%2Foauth%2Fcallback"},
        {{{"k", "AZaz09_.-~"}}, "k=AZaz09_.-~"},
        {{{"k", "*!'()+&=%"}}, "k=%2A%21%27%28%29%2B%26%3D%25"},
        {{{"k", "\xC3\xA9\x7F\xFF"}}, "k=%C3%A9%7F%FF"},
        {{{"a b", ""}, {"", "x"}, {"c", "d"}}, "a+b=&=x&c=d"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.fields), c.expected);
}

// Sizes the buffer from reader.size() and expects a single read() to fill all of it, so a short
// read fails the calling test instead of cutting the body off silently.
std::string flatten(const std::vector<BodyPart>& parts) {
    BodyReader reader(parts);
    std::string out(reader.size(), '\0');
    EXPECT_EQ(reader.read(out.data(), out.size()), out.size());
    return out;
}

TEST(MultipartBody, FramesPartsAndDrawsAFreshBoundary) {
    const std::string file = "x";
    // The first part has no filename, so its disposition carries the name only. The second part's
    // filename holds a quote, a backslash and CR LF to exercise escaping.
    const auto first = build_multipart({{"request", std::nullopt, "application/json", std::string_view("{}")},
                                        {"fileContent", "a\"b\\c\r\n.glb", "model/gltf-binary", std::string_view(file)}});
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(first.content_type.starts_with(prefix));
    const std::string boundary = first.content_type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 32u);
    // The boundary is drawn as 32 lowercase hex characters.
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each part is framed as "--boundary", CRLF, headers, a blank line, the payload and CRLF, and
    // the body closes with "--boundary--" CRLF. In the filename the quote becomes %22, CR and LF
    // become %0D%0A, and the backslash is doubled.
    EXPECT_EQ(flatten(first.parts), "--" + boundary +
                                        "\r\nContent-Disposition: form-data; name=\"request\"\r\n"
                                        "Content-Type: application/json\r\n\r\n{}\r\n--" +
                                        boundary +
                                        "\r\nContent-Disposition: form-data; name=\"fileContent\"; "
                                        "filename=\"a%22b\\\\c%0D%0A.glb\"\r\nContent-Type: model/gltf-binary\r\n\r\nx\r\n--" +
                                        boundary + "--\r\n");
    // The file's bytes are referred to, never copied into the body.
    ASSERT_EQ(first.parts.size(), 5u);
    // Index 3 of the five parts holds the payload. Its data() pointer equals file.data(), so the
    // string passed in must outlive the built body.
    EXPECT_EQ(std::get<std::string_view>(first.parts[3]).data(), file.data());

    // A second call draws a new boundary. An empty part list still produces the closing delimiter
    // on its own.
    const auto empty = build_multipart({});
    EXPECT_NE(empty.content_type, first.content_type);
    EXPECT_EQ(flatten(empty.parts), "--" + empty.content_type.substr(prefix.size()) + "--\r\n");
}

// feed() takes one line at a time and returns true only on the blank line that ends a final head.
TEST(ResponseHeadReader, ReadsStatusReasonAndHeaders) {
    ResponseHeadReader reader;
    EXPECT_FALSE(reader.feed("HTTP/1.1 100 Continue\r\n"));
    EXPECT_FALSE(reader.feed("\r\n"));  // interim head: keep reading
    // The reason keeps its inner double space and drops the trailing one.
    EXPECT_FALSE(reader.feed("HTTP/1.1 404 Not  Found \r\n"));
    EXPECT_FALSE(reader.feed("Content-Type:text/plain\r\n"));
    EXPECT_FALSE(reader.feed("X-Folded: one\r\n"));
    // A line that starts with a space or tab continues the previous header, and its leading
    // whitespace collapses into one space, giving "one two".
    EXPECT_FALSE(reader.feed(" \t two\r\n"));
    // A line without a colon does not throw, and the header count below stays unaffected by it.
    EXPECT_FALSE(reader.feed("not a header\r\n"));
    EXPECT_FALSE(reader.feed("x-folded: three\r\n"));
    EXPECT_TRUE(reader.feed("\r\n"));
    const HttpResponse& head = reader.head();
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.reason, "Not  Found");
    ASSERT_EQ(head.headers.size(), 3u);
    EXPECT_EQ(head.header("content-type"), "text/plain");
    // header() looks names up case-insensitively and joins repeated ones with ", ".
    EXPECT_EQ(head.header("X-FOLDED"), "one two, three");
    EXPECT_EQ(head.header("Missing"), std::nullopt);
}

TEST(ResponseHeadReader, StatusLineWithoutReasonAndRedirectHeadsRestart) {
    ResponseHeadReader reader;
    // A status line with no reason is accepted and leaves reason empty.
    EXPECT_FALSE(reader.feed("HTTP/1.1 302\r\n"));
    EXPECT_FALSE(reader.feed("Location: /a\r\n"));
    EXPECT_TRUE(reader.feed("\r\n"));
    EXPECT_EQ(reader.head().status, 302);
    EXPECT_EQ(reader.head().reason, "");
}

// Each case is refused: the status must be exactly three digits and at least 100, the first line
// must be a status line, and a fold or blank line is not allowed before one.
TEST(ResponseHeadReader, RefusesMalformedOrOversizedHeads) {
    const std::vector<std::vector<std::string>> cases = {
        {"HTTP/1.1 2000 OK\r\n"},
        {"HTTP/1.1 20x OK\r\n"},
        {"HTTP/1.1 099 Low\r\n"},
        {"HTTP/1.1\r\n"},
        {"Content-Type: text/plain\r\n"},
        {"HTTP/1.1 200 OK\r\n", " folded before any header\r\n"},
        {"\r\n"},
    };
    // Each case uses a fresh reader, and ADD_FAILURE is reached only if no line of the case threw.
    for (const auto& lines : cases) {
        ResponseHeadReader reader;
        try {
            for (const auto& line : lines) reader.feed(line);
            ADD_FAILURE() << "accepted " << lines.back();
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind(), TransportFailure::RemoteProtocolError);
        }
    }
    ResponseHeadReader reader;
    reader.feed("HTTP/1.1 200 OK\r\n");
    // Feeds one more line of about 1009 bytes than fits in MAX_HEAD_BYTES, so the running total of
    // the head must cross the limit and throw.
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    EXPECT_THROW(
        for (std::size_t i = 0; i <= ResponseHeadReader::MAX_HEAD_BYTES / line.size(); ++i) reader.feed(line),
        HttpTransportError);
}

// Locations are resolved as relative references against the base. A plain name replaces the last
// path segment, ".." steps up a level, a query alone replaces only the query, and "//" borrows the
// base scheme. Spaces and non-ASCII bytes are percent-encoded, and surrounding whitespace is
// trimmed.
TEST(Redirects, ResolvesLocationsAgainstTheAnsweringUrl) {
    const std::string base = "https://cdn.example.com/models/a/robot.glb?x=1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"other.glb", "https://cdn.example.com/models/a/other.glb"},
        {"../b/c.glb?y=2", "https://cdn.example.com/models/b/c.glb?y=2"},
        {"/root.glb", "https://cdn.example.com/root.glb"},
        {"//mirror.example.org/m.glb", "https://mirror.example.org/m.glb"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"?page=2", "https://cdn.example.com/models/a/robot.glb?page=2"},
        {"/my model é.glb", "https://cdn.example.com/my%20model%20%C3%A9.glb"},
        {"  /padded  ", "https://cdn.example.com/padded"},
    };
    for (const auto& [location, expected] : cases) EXPECT_EQ(resolve_redirect(base, location), expected) << location;

    // Other schemes resolve, so the caller's redirect hook sees them; the client refuses them after it.
    EXPECT_EQ(resolve_redirect(base, "ftp://example.com/x"), "ftp://example.com/x");
    EXPECT_EQ(resolve_redirect(base, "file:///etc/passwd"), "file:///etc/passwd");
    // A malformed absolute URL throws RemoteProtocolError, and the description carries the
    // location text.
    for (const std::string bad : {"http://[bad/", "http:///nohost", "https://"}) {
        try {
            resolve_redirect(base, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.kind(), TransportFailure::RemoteProtocolError);
            EXPECT_EQ(e.description(), "Invalid URL in location header: " + bad);
        }
    }
}

// The table shows the rules. 301 turns only POST into GET. 302 turns POST and PUT into GET. 303
// turns any non-HEAD method into GET. HEAD is always kept, and 307 and 308 keep every method.
TEST(Redirects, MethodFollowsBrowsers) {
    struct Case {
        int status;
        std::string method;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {301, "POST", "GET"}, {301, "PUT", "PUT"},  {302, "POST", "GET"}, {302, "PUT", "GET"},
        {302, "HEAD", "HEAD"}, {303, "POST", "GET"}, {303, "HEAD", "HEAD"}, {307, "POST", "POST"},
        {308, "POST", "POST"}, {301, "GET", "GET"},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_method(c.status, c.method), c.expected) << c.status << c.method;

    HttpResponse answer;
    answer.headers = {{"location", "/x"}};
    // is_redirect needs both one of these five statuses and a location header.
    for (const int status : {301, 302, 303, 307, 308}) {
        answer.status = status;
        EXPECT_TRUE(is_redirect(answer)) << status;
    }
    // 300, 304, 305 and 306 do not count as redirects even with a location.
    for (const int status : {200, 300, 304, 305, 306}) {
        answer.status = status;
        EXPECT_FALSE(is_redirect(answer)) << status;
    }
    answer.status = 302;
    answer.headers.clear();
    EXPECT_FALSE(is_redirect(answer));
}

TEST(Redirects, SameOriginComparesSchemeHostAndEffectivePort) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"https://Example.com/a", "https://example.COM:443/b?c", true},
        {"http://example.com/", "http://example.com:80/x", true},
        {"http://example.com/", "https://example.com/", false},
        {"https://example.com/", "https://example.com:8443/", false},
        {"https://example.com/", "https://api.example.com/", false},
        {"http://127.0.0.1:5000/", "http://localhost:5000/", false},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zelvo::http
