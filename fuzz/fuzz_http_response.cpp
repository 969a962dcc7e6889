// A response head as curl hands it over, line by line, and the redirect it may point to: any bytes must
// give a head and an absolute redirect target (an http(s) one with a host), or a RemoteProtocolError.
#include "support/http_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo::http;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ResponseHeadReader reader;
    try {
        bool complete = false;
        while (!input.empty() && !complete) {
            const auto end = input.find('\n');
            const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
            complete = reader.feed(input.substr(0, length));
            input.remove_prefix(length);
        }
        const HttpResponse& head = reader.head();
        if (complete && (head.status < 200 || head.status > 999)) std::abort();
        if (complete && is_redirect(head)) {
            const std::string target = resolve_redirect("https://example.com/a/b?c=d", *head.header("location"));
            // Other schemes resolve too (the client refuses them later); an http(s) target has a host.
            if (is_http_url(target) != same_origin(target, target)) std::abort();
            if (target.find(':') == std::string::npos) std::abort();
            (void)redirect_method(head.status, "POST");
        }
    } catch (const HttpTransportError& e) {
        if (e.kind() != TransportFailure::RemoteProtocolError) std::abort();
    }
    return 0;
}
