/*
 * Exercises BodyReader over BodyPart lists that mix borrowed string_views with shared owned
 * strings, reading in fixed steps and seeking back, so the parts must behave as one continuous
 * byte stream.
 */
#include "support/request_body.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvo::http {
namespace {

// Reads everything from the reader's position on, `step` bytes at a time.
std::string read_rest(BodyReader& reader, std::size_t step) {
    // The loop ends at the first read that returns 0; a short nonzero read just continues.
    std::string out;
    std::string buffer(step, '\0');
    while (const std::size_t n = reader.read(buffer.data(), step)) out.append(buffer, 0, n);
    return out;
}

TEST(BodyReader, ReadsThePartsInOrderAcrossTheirBoundaries) {
    // The explicit length keeps the embedded NUL, so the model is 7 + 10 = 17 bytes.
    const std::string model = std::string("glTF\0\r\n", 7) + "0123456789";
    // Empty parts of both kinds sit between non-empty ones, so a read has to skip them without
    // ending early.
    const std::vector<BodyPart> parts = {
        std::string_view("abc"),
        std::make_shared<const std::string>(""),
        std::string_view(model),
        std::make_shared<const std::string>("-\r\n"),
        std::string_view(),
        std::string_view("xyz"),
    };
    const std::string whole = "abc" + model + "-\r\nxyz";
    EXPECT_EQ(body_size(parts), whole.size());
    // Steps from 1 to 64 bytes make reads stop inside parts and span several; 64 takes the whole
    // 26-byte body in one read.
    for (const std::size_t step : {1u, 2u, 4u, 7u, 64u}) {
        BodyReader reader(parts);
        EXPECT_EQ(read_rest(reader, step), whole) << "step " << step;
        EXPECT_EQ(reader.position(), whole.size());
    }
    // A reader over an empty span reports size 0 and reads nothing.
    BodyReader nothing(std::span<const BodyPart>{});
    EXPECT_EQ(nothing.size(), 0u);
    EXPECT_EQ(read_rest(nothing, 8), "");
}

TEST(BodyReader, SeeksBackForAResendAndRefusesPastTheEnd) {
    const std::vector<BodyPart> parts = {std::string_view("head:"), std::make_shared<const std::string>("0123456789"),
                                         std::string_view(":tail")};
    const std::string whole = "head:0123456789:tail";
    BodyReader reader(parts);
    EXPECT_EQ(read_rest(reader, 3), whole);
    // Offsets 5 and 15 are part boundaries and 20 is the end; every seek happens after the reader
    // has already reached the end.
    for (const std::uint64_t offset : {0u, 4u, 5u, 9u, 15u, 19u, 20u}) {
        ASSERT_TRUE(reader.seek(offset));
        EXPECT_EQ(read_rest(reader, 6), whole.substr(offset)) << "from " << offset;
    }
    // 21 lies past the 20-byte body: seek fails and the position stays at 20.
    EXPECT_FALSE(reader.seek(21));
    EXPECT_EQ(reader.position(), whole.size());
}

}  // namespace
}  // namespace zelvo::http
