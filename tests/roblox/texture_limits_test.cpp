/*
 * Tests the Roblox size and dimension checks and the texture preparation step. The two upload
 * limits throw a BridgeError with status 413 and a message naming the size, which `limit_message`
 * captures. The dimension checks read width and height from the image bytes and warn at 8000
 * pixels or more on either side. `prepare_texture_for_upload` shrinks large JPEGs to a 4096-pixel
 * longer side at quality 95 and reports it in a notice. It leaves every other image unchanged,
 * giving only the dimension warning where one applies.
 */
#include "roblox/texture_limits.hpp"

#include "core/errors.hpp"
#include "support/image_fixtures.hpp"
#include "support/numbers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo {
namespace {

// The message of the BridgeError `action` throws, checked to carry status 413.
template <typename Action>
std::string limit_message(Action action) {
    // If `action` does not throw, the function returns an empty string, so a comparison against
    // the expected message fails. An exception that is not a BridgeError is not caught here and
    // reaches the test itself.
    try {
        action();
    } catch (const BridgeError& e) {
        EXPECT_EQ(e.status_code(), 413);
        return e.message();
    }
    return "";
}

// The model limit is 52166656 bytes inclusive. Sizes are shown divided by 1,048,576 to one
// decimal: 52166657 gives 49.75, shown as "49.8", and 104857600 gives exactly "100.0", even though
// the unit is written as MB.
TEST(UploadLimit, PassesUpToTheLimitAndNamesTheSizeAbove) {
    const std::string what = "Model \"Robot\"";
    EXPECT_NO_THROW(_ensure_within_upload_limit(52166656, what));
    EXPECT_EQ(limit_message([&] { _ensure_within_upload_limit(52166657, what); }),
              "Model \"Robot\" is 49.8 MB, over Roblox's 50 MiB per-upload limit. Reduce the model complexity or "
              "texture resolution and try again.");
    // Only the first 29 characters are compared, which is enough to check the whole-number size
    // "100.0".
    EXPECT_EQ(limit_message([&] { _ensure_within_upload_limit(104857600, what); }).substr(0, 29),
              "Model \"Robot\" is 100.0 MB, ov");
}

// The texture limit is 20000000 bytes inclusive, and sizes are divided by 1,000,000. The cases
// check rounding at one decimal: 20000001 shows "20.0"; 20.25, exactly representable, shows
// "20.2"; 20350000 shows "20.4".
TEST(TextureUploadLimit, PassesUpToTwentyMillionBytes) {
    const std::string what = "Texture \"Body_color\"";
    EXPECT_NO_THROW(ensure_texture_upload_limit(20000000, what));
    struct Case {
        std::uint64_t size;
        const char* shown;
    } cases[] = {{24500000, "24.5"}, {20000001, "20.0"}, {20250000, "20.2"}, {20350000, "20.4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(limit_message([&] { ensure_texture_upload_limit(c.size, what); }),
                  "Texture \"Body_color\" is " + std::string(c.shown) +
                      " MB, over Roblox's 20 MB per-texture upload limit. Reduce the texture resolution or "
                      "compression quality and try again.")
            << c.size;
    }
}

// A warning is given when either side reaches 8000, so 7999x7999 is silent while 8000x10 and
// 10x8000 both warn. The message shows width first, then height.
TEST(TextureDimensions, WarnsFromEightThousandPixelsOnEitherSide) {
    const std::string what = "Texture \"Skin\"";
    struct Case {
        std::uint32_t width, height;
        bool warns;
    } cases[] = {{7999, 7999, false}, {8000, 10, true}, {10, 8000, true}, {9000, 9000, true}, {1, 1, false}};
    for (const auto& c : cases) {
        // Only a PNG header carrying the size is supplied; the dimension readers need no pixel
        // data.
        const ImageFile image{"skin.png", "image/png", testing::png_header(c.width, c.height)};
        EXPECT_EQ(texture_dimensions(image), (TextureSize{c.width, c.height}));
        const auto warning = texture_dimension_warning(image, what);
        ASSERT_EQ(warning.has_value(), c.warns) << c.width << "x" << c.height;
        if (c.warns) {
            EXPECT_EQ(*warning, "Texture \"Skin\" is " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                    ". Roblox documents image dimensions below 8000x8000; upload will continue, but "
                                    "Roblox may reject or reset the request.");
        }
    }
}

// JPEG bytes under a PNG name and content type are still measured as a JPEG. Bytes that form no
// known image give no size and therefore no warning.
TEST(TextureDimensions, ReadTheBytesNotTheContentType) {
    EXPECT_EQ(texture_dimensions({"a.png", "image/png", testing::jpeg_header(9000, 12)}), (TextureSize{9000, 12}));
    const ImageFile not_an_image{"a.png", "image/png", "definitely not pixels"};
    EXPECT_EQ(texture_dimensions(not_an_image), std::nullopt);
    EXPECT_EQ(texture_dimension_warning(not_an_image, "Texture \"a\""), std::nullopt);
}

// Decimal megabytes to one decimal, the unit the compression notice uses for both sizes.
std::string megabytes(std::size_t size) { return numbers::format_fixed(static_cast<double>(size) / 1e6, 1); }

// Every case has a side of at least 8000. The longer side becomes 4096 and the other side is
// scaled by the same ratio: 8192x6000 is halved to 4096x3000, and 10000x3 scales 3 by 0.4096 to 1.
// The content type is matched without regard to case and accepts "image/jpg".
TEST(PrepareTexture, ScalesLargeJpegsToFitTheFallbackSize) {
    struct Case {
        int width, height;
        const char* content_type;
        std::uint32_t new_width, new_height;
    } cases[] = {
        {8192, 6000, "image/jpeg", 4096, 3000},
        {600, 8192, "image/jpg", 300, 4096},
        {10000, 3, "IMAGE/JPEG", 4096, 1},
        // The shorter side would round to 0 pixels: it keeps one.
        {9000, 1, "image/jpeg", 4096, 1},
        {1, 9000, "image/jpeg", 1, 4096},
        {8000, 8000, "image/jpeg", 4096, 4096},
    };
    for (const auto& c : cases) {
        const ImageFile source{"Body_color.jpg", c.content_type, testing::large_jpeg(c.width, c.height)};
        const PreparedTexture prepared = prepare_texture_for_upload(source, "Texture \"Body_color\"");
        EXPECT_EQ(prepared.image.name, "Body_color.jpg");
        EXPECT_EQ(prepared.image.content_type, c.content_type);
        EXPECT_EQ(texture_dimensions(prepared.image), (TextureSize{c.new_width, c.new_height})) << c.width;
        // The first quantisation table value of 2 is the test's marker for quality 95 in the
        // re-encoded JPEG.
        EXPECT_EQ(testing::jpeg_first_quant_value(prepared.image.content), 2) << "quality 95";
        // The notice gives the original and new dimensions with their sizes in decimal MB,
        // measured on the actual byte counts before and after.
        EXPECT_EQ(prepared.notice, "Texture compression applied: Texture \"Body_color\" " + std::to_string(c.width) +
                                       "x" + std::to_string(c.height) + ", " + megabytes(source.content.size()) +
                                       " MB -> " + std::to_string(c.new_width) + "x" + std::to_string(c.new_height) +
                                       ", " + megabytes(prepared.image.content.size()) +
                                       " MB. The source package is unchanged.");
    }
}

// Only scaling is ruled out here: a large PNG, JPEG bytes labelled as PNG, and a JPEG header with
// no decodable body all keep their bytes and content type. They still carry the dimension warning
// as their notice. A small JPEG and non-image bytes get no notice at all.
TEST(PrepareTexture, LeavesEverythingElseUnchanged) {
    const auto warning = [](const char* size) {
        return "Texture \"Rock\" is " + std::string(size) +
               ". Roblox documents image dimensions below 8000x8000; upload will continue, but Roblox may reject or "
               "reset the request.";
    };
    struct Case {
        const char* name;
        ImageFile image;
        std::optional<std::string> notice;
    } cases[] = {
        {"large png", {"rock.png", "image/png", testing::png_header(9000, 9000)}, warning("9000x9000")},
        {"large jpeg sent as png", {"rock.png", "image/png", testing::large_jpeg(8000, 16)}, warning("8000x16")},
        {"corrupt jpeg with a large header", {"rock.jpg", "image/jpeg", testing::jpeg_header(9000, 9000)}, warning("9000x9000")},
        {"small jpeg", {"rock.jpg", "image/jpeg", testing::large_jpeg(640, 480)}, std::nullopt},
        {"no image", {"rock.jpg", "image/jpeg", "not an image"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const PreparedTexture prepared = prepare_texture_for_upload(c.image, "Texture \"Rock\"");
        EXPECT_EQ(prepared.image.content, c.image.content) << c.name;
        EXPECT_EQ(prepared.image.content_type, c.image.content_type) << c.name;
        EXPECT_EQ(prepared.notice, c.notice) << c.name;
    }
}

}  // namespace
}  // namespace zelvo
