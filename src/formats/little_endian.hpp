// Unaligned little-endian loads for the binary model readers.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

namespace zelvo::formats {

// Every platform the bridge ships on is little-endian, so a load is a plain copy.
static_assert(std::endian::native == std::endian::little, "the model readers assume a little-endian host");

template <typename T>
    requires std::is_arithmetic_v<T>
T load_le(const char* data) noexcept {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace zelvo::formats
