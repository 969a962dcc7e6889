// Images from outside bytes: identification from the header, decoding bounded in pixels, conversion to
// RGB/RGBA/grey, band extraction, exact-size Lanczos resizing, and PNG/JPEG encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::image {

// Decoding refuses images larger than this before a pixel is decoded: 178,956,970 pixels, and no side
// longer than 65,535. An RGBA image at the bound still takes about 716 MB. The pixel bound is one budget
// for all decoded images alive at once in the process, not one per image: materials decode on several
// threads, and a bound per image would multiply by their number.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 178'956'970;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 65'535;

enum class ImageFormat { png, jpeg, webp, bmp, tga, ico };

// "PNG", "JPEG", "WEBP", "BMP", "TGA", "ICO".
std::string_view format_name(ImageFormat format);

struct ImageInfo {
    ImageFormat format;
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const ImageInfo&) const = default;
};

// Any failure of this unit. Callers turn it into their own "not a supported image" message.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An image refused for its size alone, over MAX_IMAGE_PIXELS or MAX_IMAGE_SIDE.
class ImageTooLarge : public ImageError {
public:
    using ImageError::ImageError;
};

// The format and the stored size (no EXIF rotation) read from the header alone; nullopt when the bytes
// open no image of the six formats. For an icon file, its largest image.
std::optional<ImageInfo> identify(std::string_view bytes);

// A decoded image. Pixels are produced lazily, in one pass from top to bottom, when an encoder pulls
// them: each image (and each image derived from it) feeds one encoder, except after materialized().
// Copies share the pixels; an Image may be used from any thread, one encoder at a time.
class Image {
public:
    int width() const;
    int height() const;
    int bands() const;

    // 8-bit RGB; alpha is dropped without compositing, grey is replicated, CMYK is converted, 16-bit
    // samples keep their high byte.
    Image to_rgb() const;
    // 8-bit RGBA; an image without alpha becomes opaque.
    Image to_rgba() const;
    // 8-bit grey: grey images keep their grey band, colour uses (R*19595 + G*38470 + B*7471 + 32768) >> 16.
    Image to_grey() const;
    // One band as a single-band image of the same sample type.
    Image band(int index) const;
    // Lanczos3 to exactly width x height (alpha premultiplied while resampling).
    Image resized(int width, int height) const;
    // Renders every pixel into memory once, so that several encoders can read the result.
    Image materialized() const;
    // The 8-bit samples, bands interleaved, rows top to bottom (this is the image's one encoder).
    // Throws ImageError for other sample types and for damaged source data.
    std::string pixels() const;
    // An 8-bit image of 1 to 4 bands (grey, grey and alpha, RGB, RGBA) from interleaved samples.
    static Image from_pixels(int width, int height, int bands, std::string_view samples);
    // Decodes every pixel once without keeping them, so that damaged or truncated pixel data shows as
    // an ImageError. This is the image's one encoder.
    void check_pixels() const;

    // PNG keeping the decoded bands, sample depth and alpha; an image decoded from a palette PNG is
    // written with a palette again. Throws ImageError for pixels PNG cannot hold (CMYK) and for
    // damaged or truncated source data.
    std::string to_png() const;
    // Single bands as grey PNGs, each the same file as band(i).to_png(), from one pass over the pixels
    // (this is the image's one encoder). Throws ImageError like to_png, and for a band it does not have.
    std::vector<std::string> bands_to_png(const std::vector<int>& bands) const;
    // Baseline JPEG with optimised Huffman tables, 4:2:0 chroma, no metadata. Throws ImageError.
    std::string to_jpeg(int quality) const;

    struct State;
    explicit Image(std::shared_ptr<const State> state);

private:
    std::shared_ptr<const State> state_;
};

// Decodes PNG, JPEG, WebP, BMP, TGA or ICO (the largest icon image). Throws ImageError for other
// bytes, and ImageTooLarge for an image over MAX_IMAGE_PIXELS or MAX_IMAGE_SIDE before decoding it.
// Damaged pixel data may only show when an encoder reads it.
//
// The image, and every image derived from it, holds its decoded pixel count from the shared budget
// until the last of them is gone. A decode that does not fit beside the images alive elsewhere waits
// for them: a model's textures then decode one after another instead of failing by chance of timing.
// A thread that already holds a decoded image is refused (ImageTooLarge) rather than left waiting on
// itself; no caller keeps one image while decoding the next.
Image decode(std::string_view bytes);

// How hard the PNG writer works: the filter put before each row and the deflate level, from 0 (stored)
// to 12 (zlib's 9 for the rare image too large to compress in one piece). Adaptive picks, row by row,
// the filter whose output bytes sum smallest as signed values.
enum class PngFilter { none, sub, up, average, paeth, adaptive };
inline constexpr int MAX_PNG_LEVEL = 12;
// Aligned as wide as it is, so that std::atomic<PngEffort> is lock-free under clang as well (which
// otherwise calls libatomic).
struct alignas(8) PngEffort {
    int level;
    PngFilter filter;
    bool operator==(const PngEffort&) const = default;
};

// Every PNG written in the process, from any thread, uses this effort. The product keeps its own
// setting; benchmarks set others to compare them. Throws std::invalid_argument for a level outside 0..12.
void set_png_effort(PngEffort effort);
PngEffort png_effort();

// Decoded pixels currently held against the budget, for tests and diagnostics.
std::uint64_t pixels_in_use();

}  // namespace zelvo::image
