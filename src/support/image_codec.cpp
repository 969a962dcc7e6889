#include "support/image_codec.hpp"

#include <libdeflate.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvo::image {

namespace {

// ---- the pixel budget ------------------------------------------------------------------------------

class PixelBudget {
public:
    // Waits until `pixels` fit beside the pixels held elsewhere; refuses when the calling thread holds
    // some itself, since it would wait on its own images.
    void reserve(std::uint64_t pixels) {
        std::unique_lock lock(mutex_);
        const auto thread = std::this_thread::get_id();
        const auto fits = [&] { return pixels <= MAX_IMAGE_PIXELS - in_use_; };
        if (!fits() && held_by_.contains(thread)) throw ImageTooLarge("the images decoded at once are too large");
        released_.wait(lock, fits);
        in_use_ += pixels;
        ++held_by_[thread];
    }

    void release(std::uint64_t pixels, std::thread::id holder) noexcept {
        {
            const std::lock_guard lock(mutex_);
            in_use_ -= pixels;
            if (const auto it = held_by_.find(holder); it != held_by_.end() && --it->second == 0) held_by_.erase(it);
        }
        released_.notify_all();
    }

    std::uint64_t in_use() {
        const std::lock_guard lock(mutex_);
        return in_use_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::uint64_t in_use_ = 0;
    std::unordered_map<std::thread::id, int> held_by_;  // decodes holding pixels, by the thread that made them
};

PixelBudget& pixel_budget() {
    static PixelBudget budget;
    return budget;
}

}  // namespace

// Pixels of one decode, held until the last image derived from it is gone.
class PixelLease {
public:
    explicit PixelLease(std::uint64_t pixels) : pixels_(pixels), holder_(std::this_thread::get_id()) {
        pixel_budget().reserve(pixels);
    }
    ~PixelLease() { pixel_budget().release(pixels_, holder_); }
    PixelLease(const PixelLease&) = delete;
    PixelLease& operator=(const PixelLease&) = delete;

private:
    std::uint64_t pixels_;
    std::thread::id holder_;
};

struct Image::State {
    vips::VImage image;
    // Decoded from a palette PNG and not converted since: the PNG writer restores the palette.
    bool palette = false;
    std::shared_ptr<const PixelLease> lease;
};

namespace {

// ---- header reading ------------------------------------------------------------------------------

std::uint32_t be16(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at])} << 8 | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 | static_cast<unsigned char>(b[at]);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 | le16(b, at);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }
unsigned byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// A signed 32-bit header height: negative means the rows are stored top-down.
std::uint64_t height_magnitude(std::uint32_t raw) {
    const auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
    return static_cast<std::uint64_t>(height < 0 ? -height : height);
}

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// An image's declared size, wide enough for any header field.
struct Size {
    std::uint64_t width;
    std::uint64_t height;
};

std::optional<Size> png_size(std::string_view b) {
    if (b.size() < 24 || !b.starts_with(PNG_SIGNATURE) || b.substr(12, 4) != "IHDR") return std::nullopt;
    return Size{be32(b, 16), be32(b, 20)};
}

bool is_jpeg_frame_marker(unsigned marker) {
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Size> jpeg_size(std::string_view b) {
    if (b.size() < 3 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8 || byte_at(b, 2) != 0xFF) return std::nullopt;
    std::size_t pos = 2;
    while (pos < b.size()) {
        if (byte_at(b, pos) != 0xFF) return std::nullopt;
        while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;  // fill bytes
        if (pos >= b.size()) return std::nullopt;
        const unsigned marker = byte_at(b, pos++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;            // image data before a frame
        if (b.size() - pos < 2) return std::nullopt;
        const std::uint32_t length = be16(b, pos);
        if (length < 2 || length > b.size() - pos) return std::nullopt;
        if (is_jpeg_frame_marker(marker)) {
            if (length < 7) return std::nullopt;
            return Size{be16(b, pos + 5), be16(b, pos + 3)};
        }
        pos += length;
    }
    return std::nullopt;
}

std::optional<Size> webp_size(std::string_view b) {
    if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    const std::size_t payload = 20;
    if (chunk == "VP8 ") {
        if (byte_at(b, payload + 3) != 0x9D || byte_at(b, payload + 4) != 0x01 || byte_at(b, payload + 5) != 0x2A)
            return std::nullopt;
        return Size{le16(b, payload + 6) & 0x3FFF, le16(b, payload + 8) & 0x3FFF};
    }
    if (chunk == "VP8L") {
        if (byte_at(b, payload) != 0x2F) return std::nullopt;
        const std::uint32_t bits = le32(b, payload + 1);
        return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return Size{std::uint64_t{le24(b, payload + 4)} + 1, std::uint64_t{le24(b, payload + 7)} + 1};
    return std::nullopt;
}

std::optional<Size> bmp_size(std::string_view b) {
    if (b.size() < 26 || b.substr(0, 2) != "BM") return std::nullopt;
    const std::uint32_t header = le32(b, 14);
    if (header == 12) return Size{le16(b, 18), le16(b, 20)};  // OS/2 core header
    if (header < 40) return std::nullopt;
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    if (width < 0) return std::nullopt;
    return Size{static_cast<std::uint64_t>(width), height_magnitude(le32(b, 22))};
}

// TGA has no signature: the header must describe a plain image of a kind the loader reads.
std::optional<Size> tga_size(std::string_view b) {
    if (b.size() < 18) return std::nullopt;
    const unsigned map_type = byte_at(b, 1), kind = byte_at(b, 2), depth = byte_at(b, 16), descriptor = byte_at(b, 17);
    const bool mapped = kind == 1 || kind == 9;
    const bool known_kind = mapped || kind == 2 || kind == 3 || kind == 10 || kind == 11;
    if (!known_kind || map_type != (mapped ? 1u : 0u) || (descriptor & 0xC0) != 0) return std::nullopt;
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return std::nullopt;
    if (mapped) {
        const unsigned entry = byte_at(b, 7);
        if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return std::nullopt;
    }
    return Size{le16(b, 12), le16(b, 14)};
}

// An icon file holds several images, of which the largest is decoded: its directory entry and bytes.
struct IconImage {
    Size size;
    std::string_view entry;
    std::string_view data;
};

std::optional<IconImage> largest_icon_image(std::string_view b) {
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return std::nullopt;
    const std::uint32_t count = le16(b, 4);
    if (count == 0 || b.size() - 6 < std::uint64_t{count} * 16) return std::nullopt;
    IconImage largest{{0, 0}, {}, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + std::size_t{i} * 16;
        const std::uint32_t length = le32(b, entry + 8), offset = le32(b, entry + 12);
        if (offset > b.size() || length > b.size() - offset) return std::nullopt;
        const std::string_view data = b.substr(offset, length);
        // The directory's byte sizes (0 meaning 256) and the embedded header may disagree: take the larger.
        Size size{byte_at(b, entry) == 0 ? 256u : byte_at(b, entry), byte_at(b, entry + 1) == 0 ? 256u : byte_at(b, entry + 1)};
        std::optional<Size> embedded;
        if (data.starts_with(PNG_SIGNATURE)) {
            embedded = png_size(data);
        } else if (data.size() >= 12) {
            embedded = Size{le32(data, 4), height_magnitude(le32(data, 8))};
        }
        if (!embedded) return std::nullopt;
        size = {std::max(size.width, embedded->width), std::max(size.height, embedded->height)};
        if (size.width * size.height > largest.size.width * largest.size.height) largest = {size, b.substr(entry, 16), data};
    }
    return largest;
}

struct Sniffed {
    ImageFormat format;
    Size size;
    std::optional<IconImage> icon;  // for an icon file, the image decoded
};

std::optional<Sniffed> sniff(std::string_view b) {
    const auto single = [](ImageFormat format, std::optional<Size> size) -> std::optional<Sniffed> {
        if (!size || size->width == 0 || size->height == 0) return std::nullopt;
        return Sniffed{format, *size, std::nullopt};
    };
    if (b.starts_with(PNG_SIGNATURE)) return single(ImageFormat::png, png_size(b));
    if (b.starts_with("\xFF\xD8\xFF")) return single(ImageFormat::jpeg, jpeg_size(b));
    if (b.starts_with("RIFF")) return single(ImageFormat::webp, webp_size(b));
    if (b.starts_with("BM")) return single(ImageFormat::bmp, bmp_size(b));
    if (const auto icon = largest_icon_image(b)) {
        if (icon->size.width == 0 || icon->size.height == 0) return std::nullopt;
        return Sniffed{ImageFormat::ico, icon->size, icon};
    }
    return single(ImageFormat::tga, tga_size(b));
}

// An icon file holding one image alone, as its directory entry describes it.
std::string icon_file_of(const IconImage& icon) {
    std::string out("\0\0\1\0\1\0", 6);
    out.append(icon.entry.substr(0, 8));  // sizes, colours, planes and bits per pixel
    for (const auto value : {static_cast<std::uint32_t>(icon.data.size()), std::uint32_t{6 + 16}})
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
    out.append(icon.data);
    return out;
}

// Sides come from header fields of at most 32 bits, so their product fits.
bool within_bounds(std::uint64_t width, std::uint64_t height) {
    return width * height <= MAX_IMAGE_PIXELS && std::max(width, height) <= MAX_IMAGE_SIDE;
}

// ---- libvips -------------------------------------------------------------------------------------

void ignore_log(const char*, GLogLevelFlags, const char*, gpointer) {}

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("zelvo")) throw ImageError("the image library cannot start");
        // Cached operations would keep decoded images alive after their last use.
        vips_cache_set_max(0);
        // Loader warnings would reach the console; the ones that matter fail the load (fail_on).
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, ignore_log, nullptr);
    });
}

template <typename Operation>
auto vips_call(Operation&& operation) {
    try {
        return operation();
    } catch (const vips::VError& error) {
        throw ImageError(error.what());
    }
}

// An image made from `source`'s pixels, which holds them from the budget as long as it lives.
Image make(const Image::State& source, vips::VImage image, bool palette = false) {
    return Image(std::make_shared<const Image::State>(Image::State{std::move(image), palette, source.lease}));
}

bool is_cmyk(const vips::VImage& image) { return image.interpretation() == VIPS_INTERPRETATION_CMYK; }

vips::VImage to_8bit(const vips::VImage& image) {
    if (image.format() == VIPS_FORMAT_UCHAR) return image;
    if (image.format() == VIPS_FORMAT_USHORT) return (image >> 8).cast(VIPS_FORMAT_UCHAR);
    return image.cast(VIPS_FORMAT_UCHAR);  // clips
}

// Colour bands first, then alpha: grey (1), grey + alpha (2), RGB (3), RGBA (4), at 8 bits.
struct Split {
    vips::VImage colour;
    std::optional<vips::VImage> alpha;
};

Split split_8bit(const vips::VImage& source) {
    vips::VImage image = is_cmyk(source) ? source.colourspace(VIPS_INTERPRETATION_sRGB) : source;
    image = to_8bit(image);
    const int bands = image.bands();
    if (bands == 1) return {image, std::nullopt};
    if (bands == 2) return {image.extract_band(0), image.extract_band(1)};
    vips::VImage colour = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (bands == 3) return {colour, std::nullopt};
    return {colour, image.extract_band(3)};
}

vips::VImage as_rgb(const vips::VImage& colour) {
    const vips::VImage rgb = colour.bands() == 1 ? vips::VImage::bandjoin({colour, colour, colour}) : colour;
    return rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// ---- PNG writer ----------------------------------------------------------------------------------

// Level 4 with the Up filter: of the efforts compared (bench/dcc_import_bench.py --png-study), the
// fastest import of 4096 x 4096 textures through a 2.5 MB/s uplink, where the upload takes far longer
// than the encoding. Against level 1 it writes 7% fewer bytes for about four times the deflate time,
// which the upload wins back; level 6 saves under 3% more for over twice the time again, and the
// filters that look left as well (Sub, Average, Paeth, adaptive) save under 1% on such maps for more time.
constexpr PngEffort PNG_EFFORT{4, PngFilter::up};
std::atomic<PngEffort> current_png_effort{PNG_EFFORT};

constexpr std::size_t IDAT_BYTES = 1 << 20;
constexpr int STRIP_ROWS = 16;
// Filtered images up to this size (4096 x 4096 RGBA and a little more) are compressed in one piece by
// libdeflate, about 1.7 times as fast as zlib's stream and a little smaller. Larger ones stream through
// zlib, so that an image near the decoding bound does not need its whole filtered copy in memory.
constexpr std::size_t WHOLE_IMAGE_DEFLATE_BYTES = std::size_t{72} << 20;

void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    const std::uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, type.data(), type.size()), data.data(), data.size());
    put_be32(out, crc);
}

struct PngLayout {
    int width;
    int height;
    int bit_depth;   // 8 or 16
    int colour_type;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    std::size_t row_bytes;
    std::string palette;       // PLTE data
    std::string transparency;  // tRNS data

    // The bytes of one pixel: how far back the Sub, Average and Paeth filters look.
    std::size_t pixel_bytes() const {
        constexpr std::array<std::size_t, 7> SAMPLES_BY_COLOUR_TYPE{1, 0, 3, 1, 2, 0, 4};
        return SAMPLES_BY_COLOUR_TYPE[static_cast<std::size_t>(colour_type)] * static_cast<std::size_t>(bit_depth / 8);
    }
};

using RowSource = std::function<const unsigned char*(int)>;

// Each row behind its filter type byte, as differences to what the filter predicts from the pixel to
// the left and the row above.
class RowFilter {
public:
    RowFilter(std::size_t row_bytes, std::size_t pixel_bytes, PngFilter filter)
        : previous_(row_bytes, 0), pixel_bytes_(pixel_bytes), filter_(filter) {
        if (filter == PngFilter::adaptive) trial_.resize(row_bytes + 1);
    }

    void write(const unsigned char* current, unsigned char* out) {
        if (filter_ != PngFilter::adaptive) {
            apply(filter_, current, out);
        } else {
            // The filter whose bytes, read as signed, sum smallest in magnitude: the usual guess at
            // which one deflate packs best.
            std::uint64_t best = UINT64_MAX;
            for (const PngFilter filter : {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth}) {
                apply(filter, current, trial_.data());
                std::uint64_t sum = 0;
                for (std::size_t i = 1; i < trial_.size(); ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<signed char>(trial_[i])));
                if (sum < best) {
                    best = sum;
                    std::memcpy(out, trial_.data(), trial_.size());
                }
            }
        }
        std::memcpy(previous_.data(), current, previous_.size());
    }

private:
    static unsigned char paeth(int a, int b, int c) {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }

    // One loop per filter keeps the per-byte work free of branches on the filter.
    void apply(PngFilter filter, const unsigned char* x, unsigned char* out) const {
        const unsigned char* b = previous_.data();
        const std::size_t n = previous_.size(), bpp = std::min(pixel_bytes_, n);
        unsigned char* o = out + 1;
        const auto put = [&](auto predict) {
            for (std::size_t i = 0; i < bpp; ++i) o[i] = static_cast<unsigned char>(x[i] - predict(0, b[i], 0));
            for (std::size_t i = bpp; i < n; ++i) o[i] = static_cast<unsigned char>(x[i] - predict(x[i - bpp], b[i], b[i - bpp]));
        };
        out[0] = static_cast<unsigned char>(filter);
        switch (filter) {
            case PngFilter::none: std::memcpy(o, x, n); break;
            case PngFilter::sub: put([](int a, int, int) { return a; }); break;
            case PngFilter::up: put([](int, int up, int) { return up; }); break;
            case PngFilter::average: put([](int a, int up, int) { return (a + up) / 2; }); break;
            case PngFilter::paeth: put(paeth); break;
            case PngFilter::adaptive: break;  // chosen row by row in write()
        }
    }

    std::vector<unsigned char> previous_;
    std::vector<unsigned char> trial_;
    std::size_t pixel_bytes_;
    PngFilter filter_;
};

// A scratch buffer of tens of megabytes, backed by huge pages where the system offers them: touching
// it page by page would otherwise cost one page fault per 4 KiB.
class LargeBuffer {
public:
    explicit LargeBuffer(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
        if (size >= 2 * HUGE_PAGE) {
            const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            data_ = std::aligned_alloc(HUGE_PAGE, rounded);
            if (data_) ::madvise(data_, rounded, MADV_HUGEPAGE);
        }
#endif
        if (!data_) data_ = std::malloc(std::max<std::size_t>(1, size));
        if (!data_) throw std::bad_alloc();
    }
    ~LargeBuffer() { std::free(data_); }
    LargeBuffer(LargeBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    LargeBuffer& operator=(LargeBuffer&&) = delete;
    void* data() const { return data_; }

private:
    void* data_ = nullptr;
};

constexpr std::size_t CHUNK_FRAME = 12;  // length, type and CRC around a chunk's data

std::size_t filtered_size(const PngLayout& layout) {
    return (layout.row_bytes + 1) * static_cast<std::size_t>(layout.height);
}

bool fits_whole_deflate(const PngLayout& layout) { return filtered_size(layout) <= WHOLE_IMAGE_DEFLATE_BYTES; }

// Appends filtered rows as IDAT chunks of one zlib stream, compressed in one piece.
void put_image_data_whole(const unsigned char* filtered, std::size_t size, int level, std::string& out) {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor) throw ImageError("the PNG compressor cannot start");
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
    LargeBuffer packed_buffer(bound);
    auto* packed = static_cast<char*>(packed_buffer.data());
    const std::size_t length = libdeflate_zlib_compress(compressor.get(), filtered, size, packed, bound);
    if (length == 0) throw ImageError("the PNG compressor failed");
    out.reserve(out.size() + length + (length / IDAT_BYTES + 1) * CHUNK_FRAME + CHUNK_FRAME);
    const std::string_view data(packed, length);
    for (std::size_t at = 0; at < data.size(); at += IDAT_BYTES) put_chunk(out, "IDAT", data.substr(at, IDAT_BYTES));
}

// Appends the filtered rows as IDAT chunks of one zlib stream, compressed as they come.
void put_image_data_streaming(const PngLayout& layout, const RowSource& row, PngEffort effort, std::string& out) {
    z_stream stream{};
    // zlib's levels end at 9, libdeflate's at 12.
    if (deflateInit(&stream, std::min(effort.level, Z_BEST_COMPRESSION)) != Z_OK) throw ImageError("the PNG compressor cannot start");
    std::string idat(IDAT_BYTES, '\0');
    const auto restart_output = [&] {
        stream.next_out = reinterpret_cast<Bytef*>(idat.data());
        stream.avail_out = static_cast<uInt>(IDAT_BYTES);
    };
    const auto compress = [&](int flush) {
        for (;;) {
            if (stream.avail_out == 0) {
                put_chunk(out, "IDAT", idat);
                restart_output();
            }
            const int status = deflate(&stream, flush);
            if (status == Z_STREAM_END) return;
            if (status != Z_OK && status != Z_BUF_ERROR) throw ImageError("the PNG compressor failed");
            if (flush != Z_FINISH && stream.avail_out != 0) return;
        }
    };
    restart_output();
    std::vector<unsigned char> filtered(layout.row_bytes + 1);
    RowFilter filter(layout.row_bytes, layout.pixel_bytes(), effort.filter);
    try {
        for (int y = 0; y < layout.height; ++y) {
            filter.write(row(y), filtered.data());
            stream.next_in = filtered.data();
            stream.avail_in = static_cast<uInt>(filtered.size());
            compress(Z_NO_FLUSH);
        }
        compress(Z_FINISH);
    } catch (...) {
        deflateEnd(&stream);
        throw;
    }
    deflateEnd(&stream);
    idat.resize(IDAT_BYTES - stream.avail_out);
    if (!idat.empty()) put_chunk(out, "IDAT", idat);
}

// The PNG file around its image data, which `put_image_data` appends.
std::string png_file(const PngLayout& layout, const std::function<void(std::string&)>& put_image_data) {
    std::string out(PNG_SIGNATURE);
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(layout.width));
    put_be32(header, static_cast<std::uint32_t>(layout.height));
    header += {static_cast<char>(layout.bit_depth), static_cast<char>(layout.colour_type), 0, 0, 0};
    put_chunk(out, "IHDR", header);
    if (!layout.palette.empty()) put_chunk(out, "PLTE", layout.palette);
    if (!layout.transparency.empty()) put_chunk(out, "tRNS", layout.transparency);
    put_image_data(out);
    put_chunk(out, "IEND", {});
    return out;
}

// `row(y)` gives the bytes of row y in PNG order; rows are asked for from top to bottom.
std::string write_png(const PngLayout& layout, const RowSource& row) {
    const PngEffort effort = png_effort();
    return png_file(layout, [&](std::string& out) {
        if (!fits_whole_deflate(layout)) return put_image_data_streaming(layout, row, effort, out);
        const std::size_t line = layout.row_bytes + 1;
        LargeBuffer filtered(filtered_size(layout));
        auto* rows = static_cast<unsigned char*>(filtered.data());
        RowFilter filter(layout.row_bytes, layout.pixel_bytes(), effort.filter);
        for (int y = 0; y < layout.height; ++y) filter.write(row(y), rows + static_cast<std::size_t>(y) * line);
        put_image_data_whole(rows, filtered_size(layout), effort.level, out);
    });
}

// Rows of an image pulled through a region, a strip at a time; 16-bit samples turned big-endian.
class RowReader {
public:
    explicit RowReader(const vips::VImage& image)
        : image_(image), region_(vips::VRegion::new_from_image(image)),
          row_bytes_(VIPS_IMAGE_SIZEOF_LINE(image.get_image())), wide_(image.format() == VIPS_FORMAT_USHORT) {
        if (wide_) swapped_.resize(row_bytes_);
    }

    const unsigned char* operator()(int y) {
        if (y >= strip_end_) {
            const int rows = std::min(STRIP_ROWS, image_.height() - y);
            vips_call([&] { region_.prepare(0, y, image_.width(), rows); return 0; });
            strip_end_ = y + rows;
        }
        const auto* line = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region_.get_region(), 0, y));
        if (!wide_) return line;
        for (std::size_t i = 0; i + 1 < row_bytes_; i += 2) {
            swapped_[i] = line[i + 1];
            swapped_[i + 1] = line[i];
        }
        return swapped_.data();
    }

    std::size_t row_bytes() const { return row_bytes_; }

private:
    vips::VImage image_;
    vips::VRegion region_;
    std::size_t row_bytes_;
    bool wide_;
    int strip_end_ = 0;
    std::vector<unsigned char> swapped_;
};

constexpr std::array<int, 5> COLOUR_TYPE_BY_BANDS{-1, 0, 4, 2, 6};

// The palette of an 8-bit grey/RGB(A) image with at most 256 colours, as indices, PLTE and tRNS.
struct Indexed {
    std::vector<unsigned char> indices;
    std::string palette;
    std::string transparency;
};

std::optional<Indexed> index_colours(const vips::VImage& image) {
    const int bands = image.bands();
    std::size_t size = 0;
    std::unique_ptr<unsigned char, decltype(&g_free)> pixels(
        static_cast<unsigned char*>(vips_call([&] { return image.write_to_memory(&size); })), &g_free);
    const std::size_t count = size / static_cast<std::size_t>(bands);
    Indexed result;
    result.indices.resize(count);
    std::unordered_map<std::uint32_t, unsigned char> index_of;
    std::vector<std::uint32_t> colours;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = pixels.get() + i * static_cast<std::size_t>(bands);
        const bool grey = bands <= 2;
        const std::uint32_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
        const std::uint32_t a = bands == 2 ? p[1] : bands == 4 ? p[3] : 255;
        const std::uint32_t key = r << 24 | g << 16 | b << 8 | a;
        auto [it, inserted] = index_of.try_emplace(key, static_cast<unsigned char>(colours.size()));
        if (inserted) {
            if (colours.size() == 256) return std::nullopt;
            colours.push_back(key);
        }
        result.indices[i] = it->second;
    }
    std::size_t last_translucent = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        result.palette += {static_cast<char>(colours[i] >> 24), static_cast<char>(colours[i] >> 16 & 0xFF),
                           static_cast<char>(colours[i] >> 8 & 0xFF)};
        if ((colours[i] & 0xFF) != 255) last_translucent = i + 1;
    }
    for (std::size_t i = 0; i < last_translucent; ++i) result.transparency.push_back(static_cast<char>(colours[i] & 0xFF));
    return result;
}

std::string encode_png(const Image::State& state) {
    const vips::VImage& image = state.image;
    const int bands = image.bands();
    const bool depth_ok = image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_USHORT;
    if (is_cmyk(image) || bands < 1 || bands > 4 || !depth_ok) throw ImageError("PNG cannot hold these pixels");
    if (state.palette && image.format() == VIPS_FORMAT_UCHAR) {
        if (auto indexed = index_colours(image)) {
            const auto width = static_cast<std::size_t>(image.width());
            PngLayout layout{image.width(), image.height(), 8, 3, width, std::move(indexed->palette),
                             std::move(indexed->transparency)};
            return write_png(layout, [&](int y) { return indexed->indices.data() + static_cast<std::size_t>(y) * width; });
        }
    }
    RowReader rows(image);
    const PngLayout layout{image.width(), image.height(), image.format() == VIPS_FORMAT_USHORT ? 16 : 8,
                           COLOUR_TYPE_BY_BANDS[static_cast<std::size_t>(bands)], rows.row_bytes(), {}, {}};
    return write_png(layout, std::ref(rows));
}

// Single bands of an image as grey PNGs, from one pass over its pixels: each the same file as
// encode_png of that band alone.
std::vector<std::string> encode_band_pngs(const vips::VImage& image, const std::vector<int>& bands) {
    const bool depth_ok = image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_USHORT;
    if (is_cmyk(image) || !depth_ok) throw ImageError("PNG cannot hold these pixels");
    const std::size_t sample = image.format() == VIPS_FORMAT_USHORT ? 2 : 1;
    const auto width = static_cast<std::size_t>(image.width());
    const PngLayout layout{image.width(), image.height(), sample == 2 ? 16 : 8, 0, width * sample, {}, {}};
    std::vector<std::string> pngs;
    if (!fits_whole_deflate(layout)) {
        const vips::VImage pixels = vips_call([&] { return image.copy_memory(); });
        for (const int band : bands) pngs.push_back(encode_png(Image::State{vips_call([&] { return pixels.extract_band(band); }), false, {}}));
        return pngs;
    }
    const PngEffort effort = png_effort();
    RowReader rows(image);
    const std::size_t line = layout.row_bytes + 1, stride = static_cast<std::size_t>(image.bands()) * sample;
    std::vector<LargeBuffer> filtered;
    std::vector<RowFilter> filters;
    for (std::size_t k = 0; k < bands.size(); ++k) {
        filtered.emplace_back(filtered_size(layout));
        filters.emplace_back(layout.row_bytes, layout.pixel_bytes(), effort.filter);
    }
    std::vector<unsigned char> plane(layout.row_bytes);
    for (int y = 0; y < layout.height; ++y) {
        const unsigned char* pixels = rows(y);
        for (std::size_t k = 0; k < bands.size(); ++k) {
            const unsigned char* from = pixels + static_cast<std::size_t>(bands[k]) * sample;
            for (std::size_t x = 0; x < width; ++x)
                for (std::size_t b = 0; b < sample; ++b) plane[x * sample + b] = from[x * stride + b];
            filters[k].write(plane.data(), static_cast<unsigned char*>(filtered[k].data()) + static_cast<std::size_t>(y) * line);
        }
    }
    for (std::size_t k = 0; k < bands.size(); ++k) {
        pngs.push_back(png_file(layout, [&](std::string& out) {
            put_image_data_whole(static_cast<const unsigned char*>(filtered[k].data()), filtered_size(layout), effort.level, out);
        }));
    }
    return pngs;
}

std::string blob_bytes(VipsBlob* blob) {
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

}  // namespace

void set_png_effort(PngEffort effort) {
    if (effort.level < 0 || effort.level > MAX_PNG_LEVEL) throw std::invalid_argument("no such PNG deflate level");
    current_png_effort = effort;
}

PngEffort png_effort() { return current_png_effort; }

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::webp: return "WEBP";
        case ImageFormat::bmp: return "BMP";
        case ImageFormat::tga: return "TGA";
        case ImageFormat::ico: return "ICO";
    }
    return "";
}

std::optional<ImageInfo> identify(std::string_view bytes) {
    // Every header field that gives a side is at most 32 bits wide.
    const auto sniffed = sniff(bytes);
    if (!sniffed) return std::nullopt;
    return ImageInfo{sniffed->format, static_cast<std::uint32_t>(sniffed->size.width),
                     static_cast<std::uint32_t>(sniffed->size.height)};
}

Image decode(std::string_view bytes) {
    const auto sniffed = sniff(bytes);
    if (!sniffed) throw ImageError("not an image of a supported format");
    if (!within_bounds(sniffed->size.width, sniffed->size.height)) throw ImageTooLarge("the image is too large");
    ensure_vips();
    // Only an icon's largest image reaches a loader. ImageMagick would decode every image of the file, and
    // its PNG coder lets libpng allocate what any chunk length claims (gigabytes from a few hundred bytes):
    // an icon's PNG image goes to the PNG loader, which bounds chunk sizes, and a bitmap image goes to
    // ImageMagick in an icon file of its own.
    ImageFormat loader = sniffed->format;
    std::string single_icon;
    std::string_view source = bytes;
    if (const auto& icon = sniffed->icon) {
        if (icon->data.starts_with(PNG_SIGNATURE)) {
            loader = ImageFormat::png;
            source = icon->data;
        } else {
            single_icon = icon_file_of(*icon);
            source = single_icon;
        }
    }
    return vips_call([&] {
        VipsBlob* blob = vips_blob_copy(source.data(), source.size());
        auto* options = vips::VImage::option()
                            ->set("access", VIPS_ACCESS_SEQUENTIAL)
                            ->set("fail_on", VIPS_FAIL_ON_ERROR);
        vips::VImage image;
        try {
            switch (loader) {
                case ImageFormat::png: image = vips::VImage::pngload_buffer(blob, options); break;
                case ImageFormat::jpeg: image = vips::VImage::jpegload_buffer(blob, options); break;
                case ImageFormat::webp: image = vips::VImage::webpload_buffer(blob, options); break;
                default: image = vips::VImage::magickload_buffer(blob, options); break;
            }
        } catch (...) {
            vips_area_unref(VIPS_AREA(blob));
            throw;
        }
        vips_area_unref(VIPS_AREA(blob));
        const auto width = static_cast<std::uint64_t>(image.width()), height = static_cast<std::uint64_t>(image.height());
        if (!within_bounds(width, height)) throw ImageTooLarge("the image is too large");
        const bool palette = loader == ImageFormat::png &&
                             vips_image_get_typeof(image.get_image(), "palette-bit-depth") != 0;
        // The loader has read the header only: the pixels are held from the budget before one is decoded.
        auto lease = std::make_shared<const PixelLease>(std::max(sniffed->size.width * sniffed->size.height, width * height));
        return Image(std::make_shared<const Image::State>(Image::State{image, palette, std::move(lease)}));
    });
}

std::uint64_t pixels_in_use() { return pixel_budget().in_use(); }

Image::Image(std::shared_ptr<const State> state) : state_(std::move(state)) {}

int Image::width() const { return state_->image.width(); }
int Image::height() const { return state_->image.height(); }
int Image::bands() const { return state_->image.bands(); }

Image Image::to_rgb() const {
    return vips_call([&] { return make(*state_, as_rgb(split_8bit(state_->image).colour)); });
}

Image Image::to_rgba() const {
    return vips_call([&] {
        const Split split = split_8bit(state_->image);
        const vips::VImage rgb = as_rgb(split.colour);
        return make(*state_, split.alpha ? rgb.bandjoin(*split.alpha) : rgb.bandjoin_const({255}));
    });
}

Image Image::to_grey() const {
    return vips_call([&] {
        const vips::VImage colour = split_8bit(state_->image).colour;
        if (colour.bands() == 1) return make(*state_, colour.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)));
        // Exact in single precision: every partial sum stays below 2^24.
        const vips::VImage sum = colour.extract_band(0) * 19595 + colour.extract_band(1) * 38470 +
                                 colour.extract_band(2) * 7471 + 32768;
        return make(*state_, (sum / 65536).floor().cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)));
    });
}

Image Image::band(int index) const {
    if (index < 0 || index >= bands()) throw ImageError("no such band");
    return vips_call([&] { return make(*state_, state_->image.extract_band(index)); });
}

Image Image::resized(int width, int height) const {
    if (width < 1 || height < 1) throw ImageError("an image needs at least one pixel");
    return vips_call([&] {
        const vips::VImage& image = state_->image;
        const double horizontal = static_cast<double>(width) / image.width();
        const double vertical = static_cast<double>(height) / image.height();
        // No box pre-shrink: every output pixel comes from the Lanczos kernel itself.
        const auto scale = [&](const vips::VImage& in) {
            return in.resize(horizontal, vips::VImage::option()
                                             ->set("vscale", vertical)
                                             ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                             ->set("gap", 0.0));
        };
        const bool alpha = !is_cmyk(image) && (image.bands() == 2 || image.bands() == 4);
        if (!alpha) return make(*state_, scale(image));
        return make(*state_, scale(image.premultiply())
                        .unpremultiply()
                        .round(VIPS_OPERATION_ROUND_RINT)
                        .cast(image.format())
                        .copy(vips::VImage::option()->set("interpretation", image.interpretation())));
    });
}

std::string Image::pixels() const {
    return vips_call([&] {
        const vips::VImage& image = state_->image;
        if (image.format() != VIPS_FORMAT_UCHAR) throw ImageError("the image is not 8-bit");
        std::size_t size = 0;
        void* memory = image.write_to_memory(&size);
        std::string samples(static_cast<const char*>(memory), size);
        g_free(memory);
        return samples;
    });
}

Image Image::from_pixels(int width, int height, int bands, std::string_view samples) {
    if (width < 1 || height < 1 || bands < 1 || bands > 4 ||
        samples.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands))
        throw ImageError("the samples do not match the image size");
    ensure_vips();
    return vips_call([&] {
        VipsImage* copied =
            vips_image_new_from_memory_copy(samples.data(), samples.size(), width, height, bands, VIPS_FORMAT_UCHAR);
        if (copied == nullptr) throw vips::VError();
        const vips::VImage image(copied, vips::STEAL);
        const auto interpretation = bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
        // Samples handed over, not decoded from outside bytes: they hold nothing from the pixel budget.
        return Image(std::make_shared<const State>(
            State{image.copy(vips::VImage::option()->set("interpretation", interpretation)), false, {}}));
    });
}

void Image::check_pixels() const {
    vips_call([&] { return state_->image.avg(); });
}

Image Image::materialized() const {
    return vips_call([&] { return make(*state_, state_->image.copy_memory(), state_->palette); });
}

std::string Image::to_png() const { return encode_png(*state_); }

std::vector<std::string> Image::bands_to_png(const std::vector<int>& bands) const {
    for (const int band : bands)
        if (band < 0 || band >= this->bands()) throw ImageError("no such band");
    return vips_call([&] { return encode_band_pngs(state_->image, bands); });
}

std::string Image::to_jpeg(int quality) const {
    return vips_call([&] {
        const vips::VImage& image = state_->image;
        const bool plain = image.format() == VIPS_FORMAT_UCHAR && !is_cmyk(image) && (image.bands() == 1 || image.bands() == 3);
        const vips::VImage source = plain ? image : as_rgb(split_8bit(image).colour);
        return blob_bytes(source.jpegsave_buffer(vips::VImage::option()
                                                     ->set("Q", quality)
                                                     ->set("optimize_coding", true)
                                                     ->set("interlace", false)
                                                     ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                                     ->set("strip", true)));
    });
}

}  // namespace zelvo::image
