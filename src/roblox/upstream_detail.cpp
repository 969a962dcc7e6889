#include "roblox/upstream_detail.hpp"

#include "support/text.hpp"

namespace zelvo {

std::string upstream_detail(const http::HttpResponse& response, std::size_t max_chars) {
    // No code point is longer than 4 bytes, so this prefix holds the first max_chars whole.
    const std::string_view prefix = std::string_view(response.body).substr(0, 4 * max_chars);
    const std::string body = text::truncate_code_points(text::decode_utf8_lossy(prefix), max_chars);
    const std::string_view detail = text::strip(body);
    return detail.empty() ? response.reason : std::string(detail);
}

}  // namespace zelvo
