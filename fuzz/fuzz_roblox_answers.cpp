// Answers from Roblox's OAuth and Open Cloud endpoints, and Roblox Studio's account record, through every
// reader that takes them. The first byte picks the status of the HTTP answer.
#include "core/errors.hpp"
#include "roblox/assets_messages.hpp"
#include "roblox/creator.hpp"
#include "roblox/oauth_messages.hpp"
#include "roblox/oauth_tokens.hpp"
#include "roblox/upstream_detail.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    zelvo::http::HttpResponse response;
    response.status = 100 + data[0] * 2;
    response.body = body;
    response.headers = {{"Retry-After", std::string(body.substr(0, 12))}, {"Content-Type", std::string(body.substr(0, 40))}};
    zelvo::is_transient_response(response);
    zelvo::retry_wait_seconds(&response, data[0] % 4);
    zelvo::upstream_detail(response, 300);
    try {
        const zelvo::Json answer = zelvo::roblox_json(body);
        zelvo::parse_operation(zelvo::operation_id_from(answer), answer, "https://create.roblox.com");
        zelvo::identity_from_userinfo(answer);
    } catch (const zelvo::BridgeError&) {
    }
    try {
        zelvo::parse_token_response(body, 1.0e9);
    } catch (const zelvo::BridgeError&) {
    }
    try {
        zelvo::creator_permission_in(body, std::string(body.substr(0, 4)));
    } catch (const zelvo::BridgeError&) {
    }
    zelvo::parse_studio_users(body);
    return 0;
}
