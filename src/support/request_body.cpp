/*
 * Treats a list of body parts, each a borrowed view or a shared string, as one continuous byte
 * sequence. BodyReader keeps the position with the index of the part that holds it and that part's
 * start offset. This lets read cross part boundaries without rescanning, while seek rebuilds the
 * pair by walking from the first part; empty parts are passed over in both.
 */
#include "support/request_body.hpp"

#include <algorithm>
#include <cstring>

namespace zelvo::http {
namespace {

// Both alternatives read as a view; the shared string is dereferenced, not copied.
std::string_view bytes_of(const BodyPart& part) noexcept {
    if (const auto* view = std::get_if<std::string_view>(&part)) return *view;
    return *std::get<std::shared_ptr<const std::string>>(part);
}

}  // namespace

std::uint64_t body_size(std::span<const BodyPart> parts) {
    std::uint64_t size = 0;
    for (const BodyPart& part : parts) size += bytes_of(part).size();
    return size;
}

BodyReader::BodyReader(std::span<const BodyPart> parts) : parts_(parts), size_(body_size(parts)) {}

bool BodyReader::seek(std::uint64_t offset) noexcept {
    if (offset > size_) return false;
    part_ = 0;
    part_start_ = 0;
    // Skips every part that ends at or before offset: with parts of 3 and 5 bytes, offset 3 stops
    // at part 1 with part_start_ 3, and offset 8 leaves part_ at parts_.size().
    while (part_ < parts_.size() && offset - part_start_ >= bytes_of(parts_[part_]).size()) {
        part_start_ += bytes_of(parts_[part_]).size();
        ++part_;
    }
    position_ = offset;
    return true;
}

std::size_t BodyReader::read(char* out, std::size_t capacity) noexcept {
    std::size_t copied = 0;
    while (copied < capacity && part_ < parts_.size()) {
        const std::string_view bytes = bytes_of(parts_[part_]);
        const auto within = static_cast<std::size_t>(position_ - part_start_);
        const std::size_t count = std::min(bytes.size() - within, capacity - copied);
        if (count > 0) std::memcpy(out + copied, bytes.data() + within, count);  // an empty part may have no data
        copied += count;
        position_ += count;
        // Leaving a finished part at once keeps part_ on the part that holds the position.
        if (within + count == bytes.size()) {
            part_start_ += bytes.size();
            ++part_;
        }
    }
    return copied;
}

}  // namespace zelvo::http
