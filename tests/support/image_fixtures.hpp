// Test images made and read with libvips' own savers and loaders, independent of the bridge's codec.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

// 8-bit interleaved pixels.
struct Pixels {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<unsigned char> data;

    unsigned at(int x, int y, int band) const {
        return data[(static_cast<std::size_t>(y) * width + x) * bands + band];
    }
    bool operator==(const Pixels&) const = default;
};

// For test failure messages: the size and the first samples.
void PrintTo(const Pixels& pixels, std::ostream* out);

// Every pixel from `pixel(x, y, band)`.
template <typename Fn>
Pixels make_pixels(int width, int height, int bands, Fn pixel) {
    Pixels p{width, height, bands, {}};
    p.data.reserve(static_cast<std::size_t>(width) * height * bands);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b) p.data.push_back(static_cast<unsigned char>(pixel(x, y, b)));
    return p;
}

// A colourful test pattern with some structure, so that codecs have real work.
Pixels pattern(int width, int height, int bands);

// Encodes with libvips. `format`: "png", "png16" (16-bit samples), "png-palette", "jpeg", "jpeg-exif"
// (with an EXIF orientation), "jpeg-cmyk", "webp", "webp-lossless", "bmp", "tga", "ico".
std::string encode_as(const Pixels& pixels, std::string_view format);

// Headers that declare a size and hold no pixel data.
std::string png_header(std::uint32_t width, std::uint32_t height);
std::string jpeg_header(std::uint32_t width, std::uint32_t height);
// A PNG header and the first bytes of its image data, with valid checksums: it opens, and its pixels fail.
std::string png_start(std::uint32_t width, std::uint32_t height);

// A JPEG of any size, generated without holding its pixels.
std::string large_jpeg(int width, int height);

// The first entry of the first quantisation table, which shows the quality a JPEG was written with
// (2 at quality 95, 8 at 75, 16 at 50).
int jpeg_first_quant_value(std::string_view jpeg);

// Decodes with libvips to 8-bit samples (16-bit samples keep their high byte).
Pixels read_pixels(std::string_view encoded);

// The sample depth of a decoded image: 8 or 16.
int sample_depth(std::string_view encoded);

// The PNG header's colour type (0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA) and bit depth.
int png_colour_type(std::string_view png);
int png_bit_depth(std::string_view png);

// An icon file holding one PNG image per entry of `sizes` (square sides), in that order.
std::string icon_file(const std::vector<int>& sizes);
// An icon file holding `images` (PNG files or icon bitmaps) in that order, each entry's sides read from
// its image.
std::string icon_of(const std::vector<std::string>& images);
// The bitmap of an icon file's image (the header and rows without a file header), as ImageMagick writes it.
std::string icon_bitmap(const Pixels& pixels);

}  // namespace zelvo::testing
