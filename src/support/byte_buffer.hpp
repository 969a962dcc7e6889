// Received bytes held without the costs a std::string would add for a large message: the storage is not
// zero-filled before the network writes into it, and leading bytes (a message's header) are dropped
// without moving the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace zelvo {

class ByteBuffer {
public:
    ByteBuffer() = default;
    // A copy of `bytes`.
    explicit ByteBuffer(std::string_view bytes);

    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return end_ == begin_; }
    const char* data() const noexcept { return storage_.get() + begin_; }
    std::string_view view() const noexcept { return {data(), size()}; }
    // Bytes held plus the room left after them.
    std::size_t capacity() const noexcept { return capacity_ - begin_; }

    // Forgets every byte and keeps the storage, so that the next message needs no new memory.
    void clear() noexcept { begin_ = end_ = prepared_ = 0; }
    // Forgets the first `count` bytes (all of them when `count` is larger) without moving the others.
    void drop_front(std::size_t count) noexcept;

    // Room for `count` bytes after the held ones, not initialised, valid until the next prepare(). When
    // the storage is too small it is replaced by one of at least twice the held size, with the held
    // bytes moved to its start.
    char* prepare(std::size_t count);
    // Appends the first `count` bytes of the room prepare() gave.
    void commit(std::size_t count) noexcept;

private:
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t prepared_ = 0;
};

}  // namespace zelvo
