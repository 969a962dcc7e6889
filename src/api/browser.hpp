// Opening an address in the user's default browser.
#pragma once

#include <functional>
#include <string>

namespace zelvo::api {

using BrowserOpener = std::function<bool(const std::string& url)>;

// Hands the URL to the system's opener (the shell on Windows, `open` on macOS, `xdg-open` elsewhere,
// found on PATH) without waiting for the browser. False when the opener could not be started.
bool open_in_browser(const std::string& url);

}  // namespace zelvo::api
