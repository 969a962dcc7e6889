// The page the browser shows when Roblox's sign-in returns to the bridge.
#pragma once

#include "support/http_request.hpp"

#include <string>
#include <string_view>

namespace zelvo::api {

// "&" first, then "<", ">", "\"" and "'" (as &#x27;).
std::string html_escape(std::string_view text);

// A small dark HTML page with the message as its heading, green on success and red on failure; status
// 200 when `ok`, else 400.
http::Response _callback_page(std::string_view message, bool ok);

}  // namespace zelvo::api
