// The server's readers of request bytes: target and query decoding, JSON bodies and the typed query and
// body readers. Decoded text must always be valid UTF-8; refusals are validation errors only.
#include "support/http_request.hpp"
#include "support/http_validation.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    using namespace zelvo::http;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Request request = make_request("POST", std::string(input));
    for (const auto& [name, value] : request.query.items()) {
        if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) std::abort();
    }
    if (!text::is_valid_utf8(percent_decode(input))) std::abort();

    FieldErrors errors;
    (void)query_integer(request, "protocol", 1, {1, 100}, errors);
    (void)query_boolean(request, "open_browser", std::nullopt, errors);

    request.body = std::string(input);
    try {
        const Json body = json_object_body(request);
        (void)body_boolean(body, "success", std::nullopt, errors);
        (void)body_string(body, "message", "", errors);
        errors.raise_if_any();
    } catch (const RequestValidationError& e) {
        (void)json_text::to_wire(e.body());
    }
    return 0;
}
