#include "support/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace zelvo {
namespace {

void append(ByteBuffer& buffer, std::string_view bytes, std::size_t room) {
    char* free = buffer.prepare(room);
    std::memcpy(free, bytes.data(), bytes.size());
    buffer.commit(bytes.size());
}

TEST(ByteBuffer, GrowsKeepingTheBytesAndDropsFrontBytesInPlace) {
    ByteBuffer buffer;
    EXPECT_TRUE(buffer.empty());
    // A first small read, then room for the rest of a large message, as a WebSocket read asks.
    append(buffer, "{\"h\":1}ab", 16);
    const std::string rest(100000, 'c');
    append(buffer, rest, rest.size());
    EXPECT_EQ(buffer.view(), "{\"h\":1}ab" + rest);
    EXPECT_GE(buffer.capacity(), buffer.size());

    const char* chunk = buffer.data() + 7;
    buffer.drop_front(7);
    EXPECT_EQ(buffer.data(), chunk) << "the kept bytes do not move";
    EXPECT_EQ(buffer.view(), "ab" + rest);

    // Growing after a drop keeps exactly the bytes still held.
    append(buffer, "de", 200000);
    EXPECT_EQ(buffer.view(), "ab" + rest + "de");

    buffer.drop_front(buffer.size() + 5);
    EXPECT_TRUE(buffer.empty());
}

TEST(ByteBuffer, CommitsNoMoreThanWasPrepared) {
    ByteBuffer buffer(std::string_view("xy"));
    std::memcpy(buffer.prepare(3), "123", 3);
    buffer.commit(10);
    EXPECT_EQ(buffer.view(), "xy123");
    buffer.commit(4);  // nothing prepared since
    EXPECT_EQ(buffer.view(), "xy123");

    ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.view(), "xy123");
    EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
}

}  // namespace
}  // namespace zelvo
