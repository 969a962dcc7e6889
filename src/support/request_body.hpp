// An outgoing request body as a list of parts (texts it shares, bytes the caller keeps, such as a mapped
// model file) read in order as the body goes out, so that a large upload is never copied into one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo::http {

// Bytes the caller keeps alive while the request may be sent, or a text the body shares.
using BodyPart = std::variant<std::string_view, std::shared_ptr<const std::string>>;

std::uint64_t body_size(std::span<const BodyPart> parts);

// Reads the parts in order, from any position.
class BodyReader {
public:
    explicit BodyReader(std::span<const BodyPart> parts);

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t position() const noexcept { return position_; }

    // Copies up to `capacity` bytes from the position on and moves past them; 0 only at the end.
    std::size_t read(char* out, std::size_t capacity) noexcept;
    // Moves to `offset` (a re-send starts again at 0); false, and no move, past the end.
    bool seek(std::uint64_t offset) noexcept;

private:
    std::span<const BodyPart> parts_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::size_t part_ = 0;          // the part that holds the position
    std::uint64_t part_start_ = 0;  // the body offset where that part starts
};

}  // namespace zelvo::http
