// The detail text that error messages quote from an upstream answer.
#pragma once

#include "support/http_message.hpp"

#include <cstddef>
#include <string>

namespace zelvo {

// The first `max_chars` code points of the body (UTF-8, ill-formed parts replaced), trimmed; the
// status line's reason phrase when that leaves nothing.
std::string upstream_detail(const http::HttpResponse& response, std::size_t max_chars);

}  // namespace zelvo
