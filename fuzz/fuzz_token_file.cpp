// The token file: sealed bytes under a fixed key, then the token JSON inside (and the same bytes read
// as a plain token file from an earlier installation). A token that reads must write back and read the same.
#include "platform/secret_protection.hpp"
#include "roblox/oauth_tokens.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string key(zelvo::platform::SEAL_KEY_BYTES, '\x5a');
    if (const auto plain = zelvo::platform::unseal(input, key)) zelvo::OAuthTokens::from_json(*plain);
    if (const auto tokens = zelvo::OAuthTokens::from_json(input)) {
        const auto again = zelvo::OAuthTokens::from_json(tokens->to_json());
        if (!again || again->to_json() != tokens->to_json()) std::abort();
    }
    return 0;
}
