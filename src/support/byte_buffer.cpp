/*
 * Implements a growable byte buffer as a window [begin_, end_) over one heap block. prepare()
 * hands out uninitialised room after end_, and commit() extends the window by the amount actually
 * filled. drop_front() only advances begin_. The space before begin_ is reclaimed only when
 * prepare() reallocates and moves the held bytes to the start.
 */
#include "support/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvo {

ByteBuffer::ByteBuffer(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      prepared_(std::exchange(other.prepared_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        prepared_ = std::exchange(other.prepared_, 0);
    }
    return *this;
}

void ByteBuffer::drop_front(std::size_t count) noexcept {
    // Clamped so that begin_ never passes end_.
    begin_ += std::min(count, size());
}

char* ByteBuffer::prepare(std::size_t count) {
    // Only the room after end_ counts. Bytes dropped before begin_ are not reused until a
    // reallocation copies the held bytes down.
    if (capacity_ - end_ < count) {
        const std::size_t held = size();
        // For example, 100 bytes held and 10 wanted gives 200; 10 held and 100 wanted gives 110.
        const std::size_t capacity = std::max(held + count, 2 * held);
        // for_overwrite: the bytes are left as they are, the network fills them.
        auto storage = std::make_unique_for_overwrite<char[]>(capacity);
        if (held > 0) std::memcpy(storage.get(), data(), held);
        storage_ = std::move(storage);
        capacity_ = capacity;
        begin_ = 0;
        end_ = held;
    }
    prepared_ = count;
    return storage_.get() + end_;
}

void ByteBuffer::commit(std::size_t count) noexcept {
    // Clamped to the prepared count, and prepared_ is reset, so a second commit without a new
    // prepare() adds nothing.
    end_ += std::min(count, prepared_);
    prepared_ = 0;
}

}  // namespace zelvo
