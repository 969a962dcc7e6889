/*
 * Tests an image codec: identify reads format and size from the header alone, decode refuses
 * headers over a side or area bound and counts each decoded image against one pixel budget, and
 * the resulting Image is converted, resized or written back as PNG or JPEG. Most tests encode
 * fixture pixels with encode_as, pass them through decode and one conversion, and compare what
 * read_pixels gets back with the source. Small hand-built headers (TGA, BMP, a PNG whose chunk
 * length claims more than the file holds) carry no pixel data and probe the refusal paths. The PNG
 * writer's effort is one setting read by every later write, so tests that change it do so through
 * a scope that restores it.
 */
#include "support/image_codec.hpp"
#include "support/allocation_watch.hpp"
#include "support/image_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace zelvo::image {
namespace {

using testing::Pixels;
using testing::encode_as;
using testing::make_pixels;
using testing::pattern;
using testing::jpeg_header;
using testing::large_jpeg;
using testing::png_header;
using testing::read_pixels;

// Builds only the 18-byte TGA header, with no pixel data after it. Width and height go into 16-bit
// little-endian fields, so only their low 16 bits survive: 65535 becomes the bytes 0xFF, 0xFF.
std::string tga_header(std::uint32_t width, std::uint32_t height) {
    std::string out(18, '\0');
    out[2] = 2;  // uncompressed true colour
    out[12] = static_cast<char>(width & 0xFF);
    out[13] = static_cast<char>(width >> 8);
    out[14] = static_cast<char>(height & 0xFF);
    out[15] = static_cast<char>(height >> 8);
    // 24 bits per pixel.
    out[16] = 24;
    return out;
}

// A BMP file header (signature plus zeroed size and offset fields) followed by an info header
// whose width and height are written as little-endian signed values. A negative height keeps its
// two's-complement bits, which BMP reads as rows stored top-down.
std::string bmp_header(std::int32_t width, std::int32_t height) {
    std::string out = "BM" + std::string(12, '\0');
    const auto put_le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    // Size field of the info header that follows.
    put_le32(40);
    put_le32(static_cast<std::uint32_t>(width));
    put_le32(static_cast<std::uint32_t>(height));
    // Zeroes the remaining info-header fields; no pixel data follows.
    out += std::string(32, '\0');
    return out;
}

// Sets the PNG writer's effort for one test and restores the one before it afterwards.
class PngEffortScope {
public:
    // Reads the current effort before setting the new one, so the destructor can put it back even
    // when an assertion ends the test early.
    explicit PngEffortScope(PngEffort effort) : saved_(png_effort()) { set_png_effort(effort); }
    ~PngEffortScope() { set_png_effort(saved_); }
    // Copying is deleted so that only one object restores the saved effort.
    PngEffortScope(const PngEffortScope&) = delete;
    PngEffortScope& operator=(const PngEffortScope&) = delete;

private:
    PngEffort saved_;
};

// Includes adaptive, which WritesRowsWithTheFilterAndLevelSet skips because it has no single
// filter byte to look for.
constexpr PngFilter EVERY_FILTER[] = {PngFilter::none, PngFilter::sub, PngFilter::up,
                                      PngFilter::average, PngFilter::paeth, PngFilter::adaptive};

TEST(ImageIdentify, ReadsFormatAndSizeFromTheHeader) {
    const Pixels rgb = pattern(37, 21, 3);
    const Pixels rgba = pattern(37, 21, 4);
    struct Case {
        const char* name;
        std::string bytes;
        ImageFormat format;
    } cases[] = {
        {"png", encode_as(rgb, "png"), ImageFormat::png},
        {"jpeg", encode_as(rgb, "jpeg"), ImageFormat::jpeg},
        {"webp lossy", encode_as(rgb, "webp"), ImageFormat::webp},
        {"webp lossy with alpha", encode_as(rgba, "webp"), ImageFormat::webp},
        {"webp lossless", encode_as(rgb, "webp-lossless"), ImageFormat::webp},
        {"bmp", encode_as(rgb, "bmp"), ImageFormat::bmp},
        {"tga", encode_as(rgb, "tga"), ImageFormat::tga},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identify(c.bytes), (ImageInfo{c.format, 37, 21})) << c.name;
    }
    // The icon holds 16, 48 and 32 pixel images; identify reports the largest, 48 by 48.
    EXPECT_EQ(identify(testing::icon_file({16, 48, 32})), (ImageInfo{ImageFormat::ico, 48, 48}));
    EXPECT_EQ(identify(bmp_header(5, -7)), (ImageInfo{ImageFormat::bmp, 5, 7}));  // stored top-down
}

TEST(ImageIdentify, GivesNothingForBytesThatOpenNoImage) {
    const std::string png = encode_as(pattern(8, 8, 3), "png");
    // Empty input, plain text, a PNG cut off inside its header, a JPEG with no frame, a GIF
    // header, and PNG and JPEG headers with one side zero: identify finds none of them, and decode
    // must throw rather than return.
    for (const std::string& bytes : {std::string(), std::string("not an image at all"), png.substr(0, 20),
                                     std::string("\xFF\xD8\xFF\xD9", 4), std::string("GIF89a\x01\x00\x01\x00", 10),
                                     png_header(0, 5), jpeg_header(4, 0)}) {
        EXPECT_EQ(identify(bytes), std::nullopt) << bytes.size();
        EXPECT_THROW(decode(bytes), ImageError);
    }
}

// The accepted and refused pairs place the bounds: a side may be 65535 but not 65536, and an area
// of 65535 x 2730 = 178,910,550 pixels passes while 65535 x 2731 = 178,976,085 is refused.
TEST(ImageDecode, RefusesImagesOverTheBoundBeforeDecoding) {
    struct Case {
        const char* name;
        std::string bytes;
        bool over;
    } cases[] = {
        {"png side over", png_header(65536, 1), true},
        {"png side at the bound", png_header(65535, 1), false},
        {"png area over", png_header(65535, 2731), true},
        {"png area under", png_header(65535, 2730), false},
        {"png 2^32-1 square", png_header(0xFFFFFFFF, 0xFFFFFFFF), true},
        {"jpeg area over", jpeg_header(65535, 65535), true},
        {"tga area over", tga_header(65535, 65535), true},
        {"bmp side over", bmp_header(70000, 1), true},
        {"bmp most negative height", bmp_header(1, INT32_MIN), true},
    };
    // Every header here lacks pixel data, so each case must throw; the test only checks whether
    // the error is ImageTooLarge (refused by size) or another ImageError (failed while reading).
    for (const auto& c : cases) {
        try {
            decode(c.bytes).to_png();
            ADD_FAILURE() << c.name << ": a header without pixels decoded";
        } catch (const ImageError& e) {
            // A case under the bound still fails on the missing pixels, but with an ImageError
            // that is not ImageTooLarge.
            EXPECT_EQ(dynamic_cast<const ImageTooLarge*>(&e) != nullptr, c.over) << c.name << ": " << e.what();
        }
    }
}

TEST(ImageDecode, BoundsAnIconByTheImageItDecodes) {
    // Only the largest image is decoded: two 9500 x 9500 images fit the bound, one 9500 x 19000 does not.
    const std::string fitting = testing::icon_of({testing::png_start(9500, 9500), testing::png_start(9500, 9500)});
    // identify reports the largest image, which alone is decoded and bounded.
    ASSERT_EQ(identify(fitting), (ImageInfo{ImageFormat::ico, 9500, 9500}));
    {
        // Decoding reserves the full 9500 x 9500 = 90,250,000 pixels in the budget, even though
        // to_png on these images then throws.
        const Image image = decode(fitting);
        EXPECT_EQ(pixels_in_use(), 9500u * 9500u);
        EXPECT_THROW(image.to_png(), ImageError);
    }
    // The earlier image has gone out of scope, so its pixels no longer count. Here a small 4 x 4
    // image sits beside one of 9500 x 19000 = 180,500,000 pixels, which is over the area bound by
    // itself.
    try {
        decode(testing::icon_of({encode_as(pattern(4, 4, 4), "png"), png_header(9500, 19000)}));
        ADD_FAILURE() << "decoded";
    } catch (const ImageTooLarge& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("too large"));
    }
}

// A PNG whose first chunk after the header claims `length` bytes of data that the file does not hold.
std::string png_claiming_chunk(std::uint32_t length) {
    // The length is written big-endian, the way PNG stores chunk lengths.
    const std::string png = encode_as(pattern(8, 8, 4), "png");
    // 8 signature bytes, then the IHDR chunk: 12 bytes of length, type and CRC around 13 bytes of
    // data.
    const std::size_t after_header = 8 + 12 + 13;
    std::string claim;
    for (int shift = 24; shift >= 0; shift -= 8) claim.push_back(static_cast<char>(length >> shift & 0xFF));
    // The new chunk gets type "rrup" but no data of its own, so a reader that trusts the length
    // takes the rest of the file as the start of a chunk far larger than the file.
    return png.substr(0, after_header) + claim + "rrup" + png.substr(after_header);
}

// Each of these once made a loader ask for gigabytes at once: the images of an icon went through
// ImageMagick's PNG coder, which let libpng allocate whatever a chunk length claimed.
TEST(ImageDecode, HostileImagesAskForLittleMemoryAtOnce) {
    // 64 MiB: no single allocation during decoding may reach this.
    constexpr std::size_t ALLOCATION_BOUND = std::size_t{64} << 20;
    const Pixels icon_pixels = pattern(48, 48, 4);
    struct Case {
        const char* name;
        std::string bytes;
        // Holds the pixels expected back, or nothing when decoding must throw.
        std::optional<Pixels> decoded;  // nullopt: refused with an ImageError
    } cases[] = {
        {"icon of a PNG claiming a 1.85 GB chunk", testing::icon_of({png_claiming_chunk(0x6E2F636F)}), std::nullopt},
        {"icon of such a PNG before the bitmap it decodes",
         testing::icon_of({png_claiming_chunk(0x6E2F636F), testing::icon_bitmap(icon_pixels)}), icon_pixels},
    };
    for (const auto& c : cases) {
        std::optional<Pixels> decoded;
        const auto largest = testing::largest_allocation_during([&] {
            try {
                // An ImageError is swallowed, leaving decoded empty, which is what the refusal
                // case expects.
                decoded = read_pixels(decode(c.bytes).to_png());
            } catch (const ImageError&) {
            }
        });
        EXPECT_EQ(decoded, c.decoded) << c.name;
        // The bound is checked only when the watch reports an allocation size.
        if (largest) {
            EXPECT_LT(*largest, ALLOCATION_BOUND) << c.name;
        }
    }
}

// Decoded images share one pixel budget: an image waits for the images alive on other threads, a
// thread is refused what it would wait for on itself, and derived images hold their source's pixels.
TEST(ImageDecode, ImagesAliveAtOnceShareOnePixelBudget) {
    const std::string big = large_jpeg(9500, 9500);  // 90,250,000 pixels: two do not fit the bound
    ASSERT_EQ(pixels_in_use(), 0u);
    // 90,250,000 pixels now count against the budget.
    std::optional<Image> first = decode(big);
    EXPECT_EQ(pixels_in_use(), 90'250'000u);
    // The same image on the same thread would need 180,500,000 pixels in all. Waiting for the
    // thread's own image to be released could never end, so decode must throw ImageTooLarge at
    // once.
    try {
        decode(big);
        ADD_FAILURE() << "a second image decoded beside the first on the same thread";
    } catch (const ImageTooLarge&) {
    }
    // 100 x 100 = 10,000 pixels, bringing the total to 90,260,000, which is still under the bound.
    const Image small = decode(encode_as(pattern(100, 100, 3), "png"));  // fits beside the first
    EXPECT_EQ(pixels_in_use(), 90'260'000u);

    std::atomic<bool> second_decoded{false};
    // This thread's decode has to wait until enough of the budget is released.
    std::thread other([&] {
        const Image second = decode(big);
        second_decoded = true;
    });
    // After 200 ms the other thread should still be waiting, with nothing of its image reserved
    // yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_decoded) << "the other thread did not wait for the budget";
    EXPECT_EQ(pixels_in_use(), 90'260'000u);

    // The converted image holds the source's pixels, so dropping first releases nothing and the
    // waiting thread stays blocked.
    std::optional<Image> derived = first->to_rgb();
    first.reset();
    EXPECT_EQ(pixels_in_use(), 90'260'000u) << "a derived image holds its source's pixels";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_decoded);
    // The lambda owns the last reference and is destroyed on that thread when it ends. This
    // releases the 90,250,000 pixels from a thread other than the one that is waiting or the one
    // that decoded them.
    std::thread([held = std::move(*derived)] {}).join();  // the last holder ends on another thread
    // Only the moved-from shell is left to destroy here.
    derived.reset();
    // With first's pixels released, the budget holds small's 10,000 pixels plus the second image,
    // so the other thread's decode can finish.
    other.join();
    EXPECT_TRUE(second_decoded);
}

TEST(ImageDecode, ReadsAnImageAtTheSideBound) {
    // One row at the largest side accepted, 65535 pixels.
    const Pixels wide = pattern(65535, 1, 1);
    EXPECT_EQ(read_pixels(decode(encode_as(wide, "png")).to_png()), wide);
}

TEST(ImagePng, KeepsTheDecodedBandsAndAlpha) {
    struct Case {
        const char* name;
        int bands;
        int colour_type;
    } cases[] = {{"grey", 1, 0}, {"grey + alpha", 2, 4}, {"rgb", 3, 2}, {"rgba", 4, 6}};
    for (const auto& c : cases) {
        const Pixels source = pattern(33, 17, c.bands);
        const std::string png = decode(encode_as(source, "png")).to_png();
        EXPECT_EQ(testing::png_colour_type(png), c.colour_type) << c.name;
        EXPECT_EQ(testing::png_bit_depth(png), 8) << c.name;
        EXPECT_EQ(read_pixels(png), source) << c.name;
    }
}

TEST(ImagePng, KeepsSixteenBitSamples) {
    const Pixels source = pattern(19, 11, 3);
    const std::string png = decode(encode_as(source, "png16")).to_png();
    EXPECT_EQ(testing::png_bit_depth(png), 16);
    EXPECT_EQ(testing::sample_depth(png), 16);
    EXPECT_EQ(read_pixels(png), source);
}

TEST(ImagePng, WritesAPaletteImageWithAPaletteAgain) {
    const Pixels few_colours = make_pixels(40, 30, 4, [](int x, int y, int b) {
        // Six colours in 5 x 5 blocks, with colour 0 fully transparent. A handful of colours like
        // this lets the fixture store the image with a palette.
        const int colour = (x / 5 + y / 5) % 6;
        return b == 3 ? (colour == 0 ? 0 : 255) : colour * 40 + b * 10;
    });
    const std::string source = encode_as(few_colours, "png-palette");
    ASSERT_EQ(testing::png_colour_type(source), 3);
    const std::string png = decode(source).to_png();
    // Colour type 3 is indexed colour: decoding and writing the image unchanged keeps the palette.
    EXPECT_EQ(testing::png_colour_type(png), 3);
    EXPECT_EQ(read_pixels(png), read_pixels(source));
    // A conversion leaves the palette behind.
    EXPECT_EQ(testing::png_colour_type(decode(source).to_rgb().to_png()), 2);
}

TEST(ImagePng, DecodesEveryFormatLosslessly) {
    const Pixels rgb = pattern(29, 23, 3);
    for (const char* format : {"bmp", "tga", "webp-lossless"}) {
        // These formats are lossless, so the source pixels must come back exactly.
        EXPECT_EQ(read_pixels(decode(encode_as(rgb, format)).to_png()), rgb) << format;
    }
    const std::string jpeg = encode_as(rgb, "jpeg");
    // JPEG is lossy, so the codec's output is compared with how the fixture reader decodes the
    // same JPEG, not with the source.
    EXPECT_EQ(read_pixels(decode(jpeg).to_png()), read_pixels(jpeg));
}

TEST(ImagePng, DecodesTheLargestImageOfAnIcon) {
    // Of the 16, 48 and 32 pixel images, the 48 x 48 one is decoded.
    const Pixels png = read_pixels(decode(testing::icon_file({16, 48, 32})).to_png());
    EXPECT_EQ(png, pattern(48, 48, 4));
}

TEST(ImagePng, RefusesCmykButConvertsItToRgb) {
    const std::string cmyk = encode_as(pattern(16, 16, 4), "jpeg-cmyk");
    // to_png will not write four-band CMYK, while to_rgb gives an image that it will write.
    EXPECT_THROW(decode(cmyk).to_png(), ImageError);
    const Pixels rgb = read_pixels(decode(cmyk).to_rgb().to_png());
    EXPECT_EQ(rgb.bands, 3);
    EXPECT_EQ(rgb.width, 16);
}

TEST(ImagePng, FailsOnDamagedOrTruncatedData) {
    const std::string png = encode_as(pattern(64, 64, 3), "png");
    const std::string jpeg = encode_as(pattern(64, 64, 3), "jpeg");
    std::string bad_crc = png;
    // The data of IDAT starts 4 bytes after its type, so this alters a byte inside the compressed
    // stream, and the chunk's stored CRC no longer matches.
    bad_crc[bad_crc.find("IDAT") + 40] ^= 0x55;
    // Each input is cut to 60 % of its length or altered; it must fail with an ImageError, not
    // yield an image.
    for (const std::string& bytes : {png.substr(0, png.size() * 6 / 10), jpeg.substr(0, jpeg.size() * 6 / 10), bad_crc}) {
        EXPECT_THROW(decode(bytes).to_png(), ImageError) << bytes.size();
    }
}

TEST(ImagePng, OutlivesTheBytesItWasDecodedFrom) {
    const Pixels source = pattern(20, 20, 3);
    // The temporary string is destroyed once decode returns, so the image must hold everything it
    // needs to write the PNG later.
    Image image = decode(std::string(encode_as(source, "png")));
    EXPECT_EQ(read_pixels(image.to_png()), source);
}

TEST(ImageConvert, DropsAlphaWithoutCompositingAndReplicatesGrey) {
    // Pixel 0 is an opaque 10, 20, 30. Pixel 1 is a fully transparent 200 grey, which keeps its
    // 200 after to_rgb because alpha is dropped without being blended into anything.
    const Pixels rgba = make_pixels(2, 1, 4, [](int x, int, int b) { return x == 0 ? 10 + 10 * b : (b == 3 ? 0 : 200); });
    EXPECT_EQ(read_pixels(decode(encode_as(rgba, "png")).to_rgb().to_png()),
              (Pixels{2, 1, 3, {10, 20, 30, 200, 200, 200}}));
    const Pixels grey_alpha{2, 1, 2, {7, 0, 9, 255}};
    // Grey 7 with alpha 0 becomes 7, 7, 7: each grey value is copied into three bands and alpha is
    // dropped.
    EXPECT_EQ(read_pixels(decode(encode_as(grey_alpha, "png")).to_rgb().to_png()), (Pixels{2, 1, 3, {7, 7, 7, 9, 9, 9}}));
    // to_rgba on an image without alpha adds an opaque 255.
    EXPECT_EQ(read_pixels(decode(encode_as(Pixels{1, 1, 3, {1, 2, 3}}, "png")).to_rgba().to_png()),
              (Pixels{1, 1, 4, {1, 2, 3, 255}}));
    // Grey with alpha keeps its alpha through to_rgba.
    EXPECT_EQ(read_pixels(decode(encode_as(grey_alpha, "png")).to_rgba().to_png()),
              (Pixels{2, 1, 4, {7, 7, 7, 0, 9, 9, 9, 255}}));
}

TEST(ImageConvert, GreyUsesTheIntegerLumaWeights) {
    struct Case {
        unsigned char r, g, b, grey;
    } cases[] = {{0, 0, 0, 0},       {255, 255, 255, 255}, {255, 0, 0, 76},   {0, 255, 0, 150},
                 {0, 0, 255, 29},    {10, 20, 30, 18},     {128, 128, 128, 128}, {1, 1, 1, 1}};
    Pixels row{static_cast<int>(std::size(cases)), 1, 3, {}};
    for (const auto& c : cases) row.data.insert(row.data.end(), {c.r, c.g, c.b});
    const Pixels grey = read_pixels(decode(encode_as(row, "png")).to_grey().to_png());
    ASSERT_EQ(grey.bands, 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(grey.at(static_cast<int>(i), 0, 0), cases[i].grey) << i;
    }
    const Pixels grey_source{2, 1, 2, {77, 0, 99, 255}};
    // Grey with alpha becomes grey alone: the alpha band is dropped and the grey values stay as
    // they are.
    EXPECT_EQ(read_pixels(decode(encode_as(grey_source, "png")).to_grey().to_png()), (Pixels{2, 1, 1, {77, 99}}));
}

TEST(ImageConvert, TakesOneBand) {
    const Pixels rgb = pattern(9, 5, 3);
    const Image image = decode(encode_as(rgb, "png")).materialized();
    for (int band = 0; band < 3; ++band) {
        const Pixels plane = read_pixels(image.band(band).to_png());
        ASSERT_EQ(plane.bands, 1);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x) EXPECT_EQ(plane.at(x, y, 0), rgb.at(x, y, band));
    }
    // Band indexes run from 0 to bands - 1, so index 3 is out of range for RGB.
    EXPECT_THROW(image.band(3), ImageError);
}

TEST(ImageConvert, WritesSeveralBandsInOnePass) {
    // Each plane is the file that band(i).to_png() writes, for 8- and 16-bit samples.
    struct Case {
        const char* format;
        std::vector<int> bands;
    } cases[] = {{"png", {2, 1}}, {"png16", {0, 2, 1}}};
    for (const auto& c : cases) {
        const Pixels rgb = pattern(31, 13, 3);
        const std::string source = encode_as(rgb, c.format);
        // Planes come back in the order requested, not in band order: {2, 1} yields blue, then
        // green.
        const std::vector<std::string> planes = decode(source).bands_to_png(c.bands);
        const Image whole = decode(source).materialized();
        ASSERT_EQ(planes.size(), c.bands.size());
        for (std::size_t k = 0; k < c.bands.size(); ++k) {
            // Each plane must match byte for byte what band(i).to_png() writes on its own.
            EXPECT_EQ(planes[k], whole.band(c.bands[k]).to_png()) << c.format << " band " << c.bands[k];
            const Pixels plane = read_pixels(planes[k]);
            ASSERT_EQ(plane.bands, 1);
            // Checks the bottom-right pixel of each plane.
            EXPECT_EQ(plane.at(30, 12, 0), rgb.at(30, 12, c.bands[k])) << c.format;
        }
    }
    // An out-of-range index anywhere in the list makes the whole call throw.
    EXPECT_THROW(decode(encode_as(pattern(4, 4, 3), "png")).bands_to_png({1, 3}), ImageError);
}

TEST(ImagePng, WritesImagesTooLargeToCompressInOnePiece) {
    // Over 72 MiB of filtered rows the writer streams, and one band comes from a copy in memory.
    const Pixels large = make_pixels(65535, 1160, 1, [](int x, int y, int) { return (x / 7 + y * 3) % 251; });
    const std::string source = encode_as(large, "png");
    const std::string png = decode(source).to_png();
    EXPECT_EQ(read_pixels(png), large);
    // Writing band 0 of a one-band image must give the same bytes as the whole-image write.
    EXPECT_EQ(decode(source).bands_to_png({0}), std::vector<std::string>{png});
}

TEST(ImagePng, EveryEffortWritesTheSamePixels) {
    // The filters look back one pixel: 1 to 4 bytes at 8 bits, 6 for 16-bit RGB, 1 for palette indices
    // and for the planes written in one pass.
    const Pixels few_colours = make_pixels(40, 30, 3, [](int x, int y, int b) { return ((x / 5 + y / 3) % 7) * 30 + b * 10; });
    struct Case {
        const char* name;
        std::string source;
        Pixels expected;
    } cases[] = {
        {"grey", encode_as(pattern(37, 19, 1), "png"), pattern(37, 19, 1)},
        {"grey + alpha", encode_as(pattern(37, 19, 2), "png"), pattern(37, 19, 2)},
        {"rgb", encode_as(pattern(37, 19, 3), "png"), pattern(37, 19, 3)},
        {"rgba", encode_as(pattern(37, 19, 4), "png"), pattern(37, 19, 4)},
        {"rgb, 16 bits", encode_as(pattern(37, 19, 3), "png16"), pattern(37, 19, 3)},
        {"palette", encode_as(few_colours, "png-palette"), few_colours},
        {"one pixel", encode_as(pattern(1, 1, 3), "png"), pattern(1, 1, 3)},
    };
    for (const PngFilter filter : EVERY_FILTER) {
        for (const int level : {0, 1, MAX_PNG_LEVEL}) {
            // The scope restores the previous effort at the end of each iteration, so each level
            // and filter pair starts from a known setting.
            const PngEffortScope effort({level, filter});
            const auto where = [&](const char* name) {
                return ::testing::Message() << name << ", level " << level << ", filter " << static_cast<int>(filter);
            };
            for (const Case& c : cases) {
                EXPECT_EQ(read_pixels(decode(c.source).to_png()), c.expected) << where(c.name);
            }
            const Pixels rgb = pattern(37, 19, 3);
            const std::vector<std::string> planes = decode(encode_as(rgb, "png")).bands_to_png({2, 1});
            ASSERT_EQ(planes.size(), 2u);
            for (std::size_t k = 0; k < 2; ++k) {
                // Plane k holds band 2 - k, because the bands were requested as {2, 1}.
                EXPECT_EQ(read_pixels(planes[k]), make_pixels(37, 19, 1, [&](int x, int y, int) { return rgb.at(x, y, 2 - static_cast<int>(k)); }))
                    << where("plane") << " " << k;
            }
        }
    }
}

TEST(ImagePng, WritesRowsWithTheFilterAndLevelSet) {
    const std::string source = encode_as(pattern(64, 48, 3), "png");
    // Stored (level 0), the image data starts with the zlib header (2 bytes) and the stored block's (5),
    // and then the first row's filter type.
    for (const PngFilter filter : EVERY_FILTER) {
        if (filter == PngFilter::adaptive) continue;
        const PngEffortScope effort({0, filter});
        const std::string png = decode(source).to_png();
        // IDAT + 4 skips the chunk type; a further 7 skips the 2-byte zlib header and the 5-byte
        // stored-block header, landing on the filter byte of the first row.
        EXPECT_EQ(static_cast<int>(png.at(png.find("IDAT") + 4 + 7)), static_cast<int>(filter));
    }
    std::size_t stored = 0, packed = 0;
    {
        const PngEffortScope effort({0, PngFilter::up});
        stored = decode(source).to_png().size();
    }
    {
        const PngEffortScope effort({MAX_PNG_LEVEL, PngFilter::up});
        packed = decode(source).to_png().size();
    }
    // Stored output must exceed the 64 x 48 x 3 = 9216 raw sample bytes, because it adds filter
    // bytes and framing to them.
    EXPECT_GT(stored, std::size_t{64} * 48 * 3);
    EXPECT_LT(packed, stored);
    // Levels below 0 or above MAX_PNG_LEVEL are refused with invalid_argument.
    EXPECT_THROW(set_png_effort({-1, PngFilter::up}), std::invalid_argument);
    EXPECT_THROW(set_png_effort({MAX_PNG_LEVEL + 1, PngFilter::up}), std::invalid_argument);
}

TEST(ImageResize, GivesExactlyTheRequestedSize) {
    struct Case {
        int width, height, to_width, to_height;
    } cases[] = {{37, 21, 5, 3}, {100, 3, 41, 1}, {20, 20, 7, 7}, {3, 2, 10, 7}, {1000, 733, 409, 300}, {7, 1000, 1, 409}};
    for (const auto& c : cases) {
        const Pixels flat = make_pixels(c.width, c.height, 3, [](int, int, int b) { return 50 + 60 * b; });
        const Pixels out = read_pixels(decode(encode_as(flat, "png")).resized(c.to_width, c.to_height).to_png());
        EXPECT_EQ(out.width, c.to_width);
        EXPECT_EQ(out.height, c.to_height);
        // A flat image stays flat under a normalised kernel.
        EXPECT_EQ(out, make_pixels(c.to_width, c.to_height, 3, [](int, int, int b) { return 50 + 60 * b; }))
            << c.width << "x" << c.height;
    }
}

TEST(ImageResize, ResamplesColourWithAlphaPremultiplied) {
    // Opaque white beside transparent black: the edge keeps its white instead of turning grey.
    const Pixels half = make_pixels(40, 4, 4, [](int x, int, int) { return x < 20 ? 255 : 0; });
    const Pixels out = read_pixels(decode(encode_as(half, "png")).resized(10, 1).to_png());
    for (int x = 0; x < 10; ++x) {
        // Pixels that are almost transparent are skipped; only pixels with visible alpha must keep
        // near-white colour.
        if (out.at(x, 0, 3) < 16) continue;
        for (int b = 0; b < 3; ++b) EXPECT_GE(out.at(x, 0, b), 250) << x;
    }
}

TEST(ImageJpeg, WritesBaselineSubsampledJpegWithoutMetadata) {
    const Pixels rgb = pattern(64, 48, 3);
    // The source carries Exif metadata, which the re-encoded JPEG must drop.
    const std::string source = encode_as(rgb, "jpeg-exif");
    ASSERT_NE(source.find("Exif"), std::string::npos);
    struct Case {
        int quality, first_quant;
    } cases[] = {{95, 2}, {75, 8}, {50, 16}};
    for (const auto& c : cases) {
        const std::string jpeg = decode(source).to_jpeg(c.quality);
        ASSERT_TRUE(jpeg.starts_with("\xFF\xD8")) << c.quality;
        // SOF0 marks a baseline frame; a progressive frame (SOF2) must not appear.
        const auto frame = jpeg.find("\xFF\xC0");
        ASSERT_NE(frame, std::string::npos) << "not baseline";
        EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos);
        // After the marker come 2 bytes of length, 1 of precision, 2 of height, 2 of width, 1
        // component count and 1 component id. That puts the first component's sampling factors at
        // offset 11, where 0x22 means 2 x 2.
        EXPECT_EQ(static_cast<unsigned char>(jpeg.at(frame + 11)), 0x22) << "luma sampling 2x2";
        EXPECT_EQ(testing::jpeg_first_quant_value(jpeg), c.first_quant) << c.quality;
        EXPECT_EQ(jpeg.find("Exif"), std::string::npos);
        const Pixels back = read_pixels(jpeg);
        EXPECT_EQ(back.width, 64);
        EXPECT_EQ(back.bands, 3);
    }
}

TEST(ImageJpeg, WritesColourImagesWithAlphaAsRgb) {
    // JPEG has no alpha, so the RGBA source comes back with three bands.
    const Pixels back = read_pixels(decode(encode_as(pattern(16, 16, 4), "png")).to_jpeg(90));
    EXPECT_EQ(back.bands, 3);
}

}  // namespace
}  // namespace zelvo::image
