/*
 * Builds and inspects test images through libvips and hand-assembled bytes: pixel buffers go
 * through to_vips into a format's saver, encoded files come back through read_pixels, and small
 * readers pull single header fields out of PNG, JPEG and icon bytes. Every entry that touches
 * libvips first calls start_vips, which initialises the library once per process and throws if it
 * cannot. Headers and icon directories are written with put_be32 and put_le, so each field's byte
 * order is explicit. icon_file and icon_bitmap feed encode_as output into icon_of or cut one image
 * out of an icon.
 */
#include "support/image_fixtures.hpp"

#include <libdeflate.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace zelvo::testing {
namespace {

// Initialises libvips at most once per process, whichever thread arrives first; if VIPS_INIT fails
// the exception leaves the once_flag unset, so a later call tries again.
void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("zelvo-tests")) throw std::runtime_error("libvips did not start");
    });
}

// new_from_memory wraps the caller's buffer without owning it, so copy_memory makes a
// libvips-owned copy that outlives pixels; the const_cast only meets the API's non-const pointer.
// The data must hold width * height * bands bytes.
vips::VImage to_vips(const Pixels& pixels) {
    start_vips();
    return vips::VImage::new_from_memory(const_cast<unsigned char*>(pixels.data.data()), pixels.data.size(),
                                         pixels.width, pixels.height, pixels.bands, VIPS_FORMAT_UCHAR)
        .copy_memory();
}

// Copies a saver's output into a std::string, then drops the blob's reference, so each saver
// result is released as soon as it is read.
std::string take(VipsBlob* blob) {
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string out(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// Appends the most significant byte first, as PNG fields need: 13 becomes 00 00 00 0D.
void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
}

// Appends the low `bytes` bytes, least significant first, as icon fields need; higher bytes are
// dropped, so put_le(out, 300, 1) writes 44.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

}  // namespace

// gtest calls this overload to print a Pixels in a failed assertion; at most 16 samples are
// listed, each widened with int{} so it prints as a number, not a character.
void PrintTo(const Pixels& pixels, std::ostream* out) {
    *out << pixels.width << "x" << pixels.height << "x" << pixels.bands << " [";
    for (std::size_t i = 0; i < std::min<std::size_t>(pixels.data.size(), 16); ++i) *out << (i ? " " : "") << int{pixels.data[i]};
    *out << (pixels.data.size() > 16 ? " ...]" : "]");
}

// Each sample weights x, y and band differently and adds a non-linear x*y term; x=1, y=2, b=0
// gives 7 + 26 + 0 + 2 = 35, and every result wraps into 0..255.
Pixels pattern(int width, int height, int bands) {
    return make_pixels(width, height, bands, [&](int x, int y, int b) {
        return (x * 7 + y * 13 + b * 61 + (x * y) % 17) % 256;
    });
}

std::string encode_as(const Pixels& pixels, std::string_view format) {
    const vips::VImage image = to_vips(pixels);
    // Each call builds a fresh option set, so the copy and the saver in one chain never share
    // options.
    auto options = [] { return vips::VImage::option(); };
    if (format == "png") return take(image.pngsave_buffer(options()->set("compression", 1)));
    // Multiplying by 257 maps 8-bit 0 to 0 and 255 to 65535; the product is cast back to ushort
    // and given a 16-bit interpretation, grey for 1 or 2 bands and RGB otherwise, so the saver
    // writes 16-bit samples.
    if (format == "png16")
        return take((image.cast(VIPS_FORMAT_USHORT) * 257)
                        .cast(VIPS_FORMAT_USHORT)
                        .copy(options()->set("interpretation", pixels.bands >= 3 ? VIPS_INTERPRETATION_RGB16
                                                                                 : VIPS_INTERPRETATION_GREY16))
                        .pngsave_buffer(options()->set("bitdepth", 16)));
    // Quality 100 with zero dither asks the quantiser for its closest palette without error
    // diffusion.
    if (format == "png-palette") return take(image.pngsave_buffer(options()->set("palette", true)->set("Q", 100)->set("dither", 0.0)));
    if (format == "jpeg") return take(image.jpegsave_buffer(options()->set("Q", 95)));
    if (format == "jpeg-exif") {
        // The orientation tag goes on a copy so image itself stays untagged; the stored pixels are
        // not rotated, only the tag is added.
        vips::VImage tagged = image.copy();
        tagged.set("orientation", 6);
        return take(tagged.jpegsave_buffer(options()->set("Q", 95)));
    }
    // Only the interpretation label changes; no colour conversion runs before saving.
    if (format == "jpeg-cmyk")
        return take(image.copy(options()->set("interpretation", VIPS_INTERPRETATION_CMYK)).jpegsave_buffer(options()->set("Q", 95)));
    if (format == "webp") return take(image.webpsave_buffer(options()->set("Q", 90)));
    if (format == "webp-lossless") return take(image.webpsave_buffer(options()->set("lossless", true)));
    // These formats go through the ImageMagick saver; the temporary std::string lives to the end
    // of the full expression, so its c_str stays valid during the call.
    if (format == "bmp" || format == "tga" || format == "ico")
        return take(image.magicksave_buffer(options()->set("format", std::string(format).c_str())));
    // Any other string, including a differently cased name, ends here.
    throw std::invalid_argument("unknown test image format");
}

// Length 13 is IHDR's data: 4 bytes width, 4 height and 5 one-byte fields; the result is 8 + 4 + 4
// + 13 + 4 = 33 bytes with no IDAT or IEND.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    put_be32(out, 13);
    out += "IHDR";
    put_be32(out, width);
    put_be32(out, height);
    out += std::string("\x08\x02\x00\x00\x00", 5);
    put_be32(out, 0);  // CRC, never checked before the size
    return out;
}

std::string png_start(std::uint32_t width, std::uint32_t height) {
    // PNG's CRC covers the chunk type and data but not the length, so the lambda writes length and
    // CRC into out first and then splices type and data between them.
    const auto chunk = [](std::string_view type, std::string_view data) {
        std::string out;
        put_be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(type) + std::string(data);
        put_be32(out, libdeflate_crc32(0, body.data(), body.size()));
        return out.substr(0, 4) + body + out.substr(4);
    };
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    // The IDAT chunk carries just two bytes, so a reader gets past the header and then runs out of
    // image data.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", "\x78\x01");
}

// After a fixed 13-byte prefix, height then width follow as two bytes each, most significant
// first; only the low 16 bits of a side survive, so 65536 is written as 0. The 10 trailing bytes
// are filler set to 1.
std::string jpeg_header(std::uint32_t width, std::uint32_t height) {
    std::string out("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08", 13);
    out += {static_cast<char>(height >> 8), static_cast<char>(height & 0xFF), static_cast<char>(width >> 8),
            static_cast<char>(width & 0xFF)};
    out += std::string(10, '\x01');
    return out;
}

std::string large_jpeg(int width, int height) {
    start_vips();
    // xyz yields a two-band image with x in band 0 and y in band 1; libvips computes rows as the
    // saver pulls them.
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // Pixel (300, 10) becomes (44, 10, 54); values are reduced modulo 256 before the cast, so the
    // cast never clips.
    const vips::VImage rgb = vips::VImage::bandjoin({x % 256, y % 256, (x + y) % 256}).cast(VIPS_FORMAT_UCHAR);
    return take(rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                    .jpegsave_buffer(vips::VImage::option()->set("Q", 90)));
}

// 0xFF 0xDB is the quantisation-table marker; the marker's 2 bytes, a 2-byte length and one
// precision/table byte put the first table value at offset 5. at() throws if the data ends first.
int jpeg_first_quant_value(std::string_view jpeg) {
    return static_cast<unsigned char>(jpeg.at(jpeg.find("\xFF\xDB") + 5));
}

Pixels read_pixels(std::string_view encoded) {
    start_vips();
    // The empty option string passes no loader options; libvips chooses the loader from the bytes.
    vips::VImage image = vips::VImage::new_from_buffer(encoded.data(), encoded.size(), "");
    // Shifting right by 8 keeps the high byte: 0xABCD becomes 0xAB.
    if (image.format() == VIPS_FORMAT_USHORT) image = (image >> 8).cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    // write_to_memory returns a buffer the caller must release with g_free, so it is copied into
    // the Pixels before being freed.
    void* memory = image.write_to_memory(&size);
    Pixels p{image.width(), image.height(), image.bands(), {}};
    p.data.assign(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
    g_free(memory);
    return p;
}

int sample_depth(std::string_view encoded) {
    start_vips();
    const vips::VImage image = vips::VImage::new_from_buffer(encoded.data(), encoded.size(), "");
    // Only unsigned 16-bit samples count as 16; any other format reports 8.
    return image.format() == VIPS_FORMAT_USHORT ? 16 : 8;
}

// The offsets follow PNG's fixed start: 8 signature bytes, 4 length, 4 type, 4 width and 4 height
// put bit depth at 24 and colour type at 25.
int png_colour_type(std::string_view png) { return static_cast<unsigned char>(png.at(25)); }
int png_bit_depth(std::string_view png) { return static_cast<unsigned char>(png.at(24)); }

std::string icon_of(const std::vector<std::string>& images) {
    std::string out;
    // The directory header: a reserved zero, type 1 and the image count, each two bytes
    // little-endian.
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(images.size()), 2);
    // Image data starts after the 6-byte header and one 16-byte entry per image: with two images
    // the first image sits at 38.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& image : images) {
        // PNG entries read their sides from IHDR at 16 and 20, big-endian; bitmap entries read the
        // info header's width at 4 and height at 8, little-endian.
        const bool png = image.starts_with("\x89PNG");
        const auto field = [&](std::size_t at, bool big_endian) {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value |= std::uint32_t{static_cast<unsigned char>(image.at(at + i))} << (8 * (big_endian ? 3 - i : i));
            return value;
        };
        // A bitmap's height counts its colour and mask rows.
        const std::uint32_t width = png ? field(16, true) : field(4, false);
        // A stored bitmap height of 64 gives an entry height of 32.
        const std::uint32_t height = png ? field(20, true) : field(8, false) / 2;
        // The one-byte side fields cannot hold 256 or more, so such sides are written as 0.
        put_le(out, width >= 256 ? 0 : width, 1);
        put_le(out, height >= 256 ? 0 : height, 1);
        put_le(out, 0, 2);
        // Every entry declares one plane and 32 bits per pixel, whatever the image holds.
        put_le(out, 1, 2);
        put_le(out, 32, 2);
        put_le(out, static_cast<std::uint32_t>(image.size()), 4);
        put_le(out, offset, 4);
        // Offsets add up in input order, matching the order the images are appended below.
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const auto& image : images) out += image;
    return out;
}

std::string icon_file(const std::vector<int>& sizes) {
    std::vector<std::string> images;
    // Each side becomes a square 4-band pattern saved as PNG.
    for (int side : sizes) images.push_back(encode_as(pattern(side, side, 4), "png"));
    return icon_of(images);
}

std::string icon_bitmap(const Pixels& pixels) {
    const std::string icon = encode_as(pixels, "ico");
    const auto le32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(icon.at(at + i))} << (8 * i);
        return value;
    };
    // The first directory entry keeps its byte count at 14 and data offset at 18 (the 6-byte
    // header plus 8 and 12), so substr cuts out exactly that image.
    return icon.substr(le32(18), le32(14));  // the first entry's bytes
}

}  // namespace zelvo::testing
