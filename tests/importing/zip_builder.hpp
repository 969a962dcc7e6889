// Builds ZIP archives byte by byte, so tests can also write what no archiver would: lying sizes, wrong
// checksums, odd flags and methods.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::testing_support {

// Setters return *this so a test can chain them, as in ZipEntry(name,
// data).deflated().with_wrong_crc().
struct ZipEntry {
    ZipEntry(std::string entry_name, std::string entry_data) : name(std::move(entry_name)), data(std::move(entry_data)) {}

    ZipEntry& deflated() { deflate = true; return *this; }
    ZipEntry& utf8() { utf8_name = true; return *this; }
    ZipEntry& marked_encrypted() { encrypted = true; return *this; }
    ZipEntry& declaring(std::uint32_t size) { declared_size = size; return *this; }
    ZipEntry& with_method(std::uint16_t m) { method = m; return *this; }
    ZipEntry& with_wrong_crc() { wrong_crc = true; return *this; }

    std::string name;
    std::string data;
    bool deflate = false;
    bool utf8_name = false;                      // general-purpose bit 11
    bool encrypted = false;                      // general-purpose bit 0 (no real encryption)
    // Only the uncompressed size is replaced. The compressed size is always the real length of the
    // bytes written.
    std::optional<std::uint32_t> declared_size;  // uncompressed size written in both headers
    // Only the method field is replaced. The data is still stored or deflated according to
    // deflate.
    std::optional<std::uint16_t> method;         // written instead of the real one
    bool wrong_crc = false;
};

inline std::string raw_deflate(const std::string& data) {
    z_stream stream{};
    // Level 9 with window bits -15 gives raw deflate, with no zlib header or trailer, which is
    // what ZIP method 8 expects.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // The output is sized by deflateBound, so a single Z_FINISH call can finish the stream, and is
    // then cut down to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Each entry's local header and data are appended to the archive while its central-directory
// record is built separately. The directory and the end record follow the last entry. Every size
// and offset is written as a 32-bit little-endian field.
inline std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    const auto put16 = [](std::string& out, std::uint32_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    const auto put32 = [&](std::string& out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };
    std::string archive, directory;
    for (const ZipEntry& entry : entries) {
        const std::string stored = entry.deflate ? raw_deflate(entry.data) : entry.data;
        // The CRC is taken over the uncompressed data, so even a deflated entry checks against the
        // original bytes.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // Flipping fixed bits always yields a value that differs from the true CRC.
        if (entry.wrong_crc) crc ^= 0x5A5A5A5A;
        const std::uint16_t flags = (entry.utf8_name ? 0x0800 : 0) | (entry.encrypted ? 0x0001 : 0);
        // Without an override, a deflated entry uses method 8 and a stored entry uses method 0.
        const std::uint16_t method = entry.method.value_or(entry.deflate ? 8 : 0);
        const auto size = static_cast<std::uint32_t>(entry.declared_size.value_or(entry.data.size()));
        // The offset of the local header is recorded before it is written, for the
        // central-directory record to point back to.
        const auto offset = static_cast<std::uint32_t>(archive.size());

        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, flags);
        put16(archive, method);
        // The time and date fields are zero so that identical input builds identical bytes.
        put32(archive, 0);  // time and date
        put32(archive, crc);
        put32(archive, static_cast<std::uint32_t>(stored.size()));
        put32(archive, size);
        put16(archive, static_cast<std::uint32_t>(entry.name.size()));
        put16(archive, 0);
        archive += entry.name;
        archive += stored;

        put32(directory, 0x02014b50);
        put16(directory, 20);
        // "Version made by" and "version needed" are both 20.
        put16(directory, 20);
        put16(directory, flags);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(stored.size()));
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += entry.name;
    }
    // The directory begins right after the last local record.
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    // This is the end record: both disk numbers are 0, the entry count appears twice (this disk
    // and total), then the directory's size and offset, then the comment's length and the comment
    // itself.
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, static_cast<std::uint32_t>(comment.size()));
    archive += comment;
    return archive;
}

}  // namespace zelvo::testing_support
