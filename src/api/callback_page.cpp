/*
 * Builds the HTML page shown after the sign-in returns. html_escape turns the five characters that
 * are special in HTML into entities, and _callback_page puts the escaped message into a fixed dark
 * page as its heading, with the colour and status chosen by ok.
 */
#include "api/callback_page.hpp"

namespace zelvo::api {

std::string html_escape(std::string_view text) {
    std::string escaped;
    // The reserve covers text with nothing to escape; each escaped character grows the result, so
    // "<" takes four bytes.
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#x27;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

http::Response _callback_page(std::string_view message, bool ok) {
    http::Response response;
    response.status = ok ? 200 : 400;
    response.headers.set("content-type", "text/html; charset=utf-8");
    response.body =
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head><meta charset=\"utf-8\"><title>Zelvo Roblox Bridge</title></head>\n"
        "<body style=\"font-family: 'Segoe UI', sans-serif; background: #1e1e1e; color: #eee; display: flex; "
        "align-items: center; justify-content: center; height: 100vh; margin: 0;\">\n"
        "<div style=\"text-align: center;\">\n"
        "<h2 style=\"color: " + std::string(ok ? "#2e7d32" : "#c62828") + ";\">" + html_escape(message) + "</h2>\n"
        "<p>You can return to the Zelvo Roblox Bridge window.</p>\n"
        "</div>\n"
        "</body>\n"
        "</html>\n";
    return response;
}

}  // namespace zelvo::api
