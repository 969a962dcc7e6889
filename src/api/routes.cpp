/*
 * Serves the local HTTP API: a browser policy chain that every request passes first, then thirteen
 * route coroutines bound to one ApiContext. Each route reads its query, path or JSON body, calls
 * the sign-in, import, history, Studio job or localization stores held in the context, and answers
 * with JSON. auth_error ties the sign-in routes together: a failed callback sets it, login, a
 * successful callback and logout clear it, and /status, /connect and /oauth/status report it.
 * Studio job answers go through ObjectText, which splices a job's cached text in as shared body
 * parts.
 */
#include "api/routes.hpp"

#include "api/browser_policy.hpp"
#include "api/callback_page.hpp"
#include "build_info.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/models.hpp"
#include "core/monitor.hpp"
#include "importing/history.hpp"
#include "importing/service.hpp"
#include "localization/localization.hpp"
#include "roblox/creator.hpp"
#include "roblox/oauth.hpp"
#include "roblox/token_provider.hpp"
#include "studio/bridge_location.hpp"
#include "studio/studio_jobs.hpp"
#include "support/http_validation.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace zelvo::api {
namespace asio = boost::asio;
namespace {

using http::Request;
using http::Response;

constexpr std::string_view BRIDGE_NAME = "zelvo-roblox-bridge";
constexpr std::string_view AUTH_MODE = "oauth";
// The methods a preflight may ask for; CORS_METHODS_TEXT is the same list as one header value and
// must match it.
constexpr std::array<std::string_view, 3> CORS_METHODS = {"GET", "POST", "OPTIONS"};
constexpr std::string_view CORS_METHODS_TEXT = "GET, POST, OPTIONS";
constexpr std::string_view CORS_MAX_AGE_SECONDS = "600";
// Looked for as a substring of a token exchange error; when it is present, the callback page shows
// a rebuild hint instead of the raw message.
constexpr std::string_view INVALID_CLIENT_PHRASE = "Client credentials are incorrect";

// An absent value becomes JSON null, so answers keep the same members either way.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Response refused_origin() {
    return http::detail_response(403, BROWSER_ORIGIN_REFUSED);
}

// A JSON object written member by member, so that a member's value can be JSON text made earlier (a
// Studio job's cached text, tens of megabytes) instead of a value to serialise again. That text goes
// into the answer as a shared part, not copied: a copy of a large job per poll costs the plugin dearly.
class ObjectText {
public:
    // Serialises the value in full; every member except a job goes this way.
    ObjectText& value(std::string_view key, const Json& value) {
        open_member(key);
        text_ += json_text::to_wire(value);
        return *this;
    }
    // The job's cached text, or null.
    ObjectText& job(std::string_view key, const StudioJobPtr& job) {
        // A null job is written as "key":null through value(), with no shared part.
        if (!job) return value(key, nullptr);
        open_member(key);
        // The text written so far must reach the answer before the job's parts are pushed, or it
        // would land after them.
        end_text();
        answer_.body_parts.push_back(job->shared_text);
        answer_.body_parts.push_back(job->version_text);
        return *this;
    }

    // Closes the object and hands the answer over; call it once, last.
    Response response() {
        if (!opened_) text_ += '{';
        text_ += '}';
        // For value("ok", true).job("job", j).response() the plain body is {"ok":true,"job":
        // followed by the job's two parts and a last part holding just }.
        end_text();
        answer_.headers.add("content-type", std::string(http::JSON_CONTENT_TYPE));
        return std::move(answer_);
    }

private:
    void open_member(std::string_view key) {
        text_ += opened_ ? ',' : '{';
        opened_ = true;
        text_ += json_text::to_wire(Json(std::string(key)));
        text_ += ':';
    }
    // Moves the text written so far into the answer, ahead of any shared part that follows.
    void end_text() {
        // While no shared part exists, text can go into the plain body, which comes first; once
        // one exists, further text must become its own part so that it follows.
        if (answer_.body_parts.empty()) {
            answer_.body += text_;
        } else {
            answer_.body_parts.push_back(std::make_shared<const std::string>(std::move(text_)));
        }
        // Clears the moved-from string, whose contents the standard leaves unspecified, so the
        // next member starts empty.
        text_.clear();
    }

    Response answer_;
    std::string text_;
    bool opened_ = false;
};

// --- browser policy --------------------------------------------------------------------------------

asio::awaitable<Response> reject_untrusted_browser_origin(Request& request, const http::Handler& next) {
    // The decision rests on the path, the Origin header and the Sec-Fetch-Site header; a refusal
    // answers 403 without calling the rest of the chain.
    if (origin_refused(request.path, request.headers.get("origin"), request.headers.get("sec-fetch-site"))) {
        co_return refused_origin();
    }
    co_return co_await next(request);
}

void allow_trusted_origin(Response& response) {
    response.headers.set("access-control-allow-origin", std::string(TRUSTED_BROWSER_ORIGIN));
    response.headers.add("vary", "Origin");
}

// Preflights from the trusted origin are answered here; its other requests get the allow header.
asio::awaitable<Response> trusted_origin_cors(Request& request, const http::Handler& next) {
    // Requests without the trusted origin, including those with no Origin at all, pass through
    // untouched.
    if (request.headers.get("origin") != TRUSTED_BROWSER_ORIGIN) co_return co_await next(request);
    const auto requested_method = request.headers.get("access-control-request-method");
    // Only an OPTIONS request carrying Access-Control-Request-Method is a preflight; anything else
    // from the trusted origin goes to the routes and gets the allow header afterwards.
    if (request.method != "OPTIONS" || !requested_method) {
        Response response = co_await next(request);
        allow_trusted_origin(response);
        co_return response;
    }
    const bool allowed = std::find(CORS_METHODS.begin(), CORS_METHODS.end(), *requested_method) != CORS_METHODS.end();
    // A preflight asking for PUT, for example, gets 400 with the detail yet still carries the
    // allow headers below; GET, POST or OPTIONS gets a plain OK.
    Response response = allowed ? Response{} : http::detail_response(400, "Disallowed CORS method.");
    if (allowed) {
        response.headers.add("content-type", "text/plain; charset=utf-8");
        response.body = "OK";
    }
    allow_trusted_origin(response);
    response.headers.add("access-control-allow-methods", std::string(CORS_METHODS_TEXT));
    if (const auto headers = request.headers.get("access-control-request-headers")) {
        response.headers.add("access-control-allow-headers", std::string(*headers));
    }
    response.headers.add("access-control-max-age", std::string(CORS_MAX_AGE_SECONDS));
    co_return response;
}

// --- answers ---------------------------------------------------------------------------------------

Json _user_info(const std::optional<Creator>& creator) {
    if (!creator) return nullptr;
    Json info{{"userId", creator->id}, {"source", creator->source}};
    if (creator->username) info["username"] = *creator->username;
    info["creatorType"] = creator->type;
    return info;
}

// What /status and /connect share: the sign-in and the creator as they are now.
struct AccountState {
    bool connected;
    bool creator_configured;
    Json user_info;
    Json auth_error;
};

AccountState account_state(const ApiContext& context) {
    // connected comes from the token provider and creatorConfigured from the resolver, so the two
    // are read from separate sources and can differ.
    const CreatorResolution resolution = context.resolver.inspect();
    return {context.tokens.configured(), resolution.creator.has_value(), _user_info(resolution.creator),
            optional_text(context.auth_error)};
}

Json import_answer(const OperationStatus& status) {
    // success is false only for a failed operation; any other state counts as success, and result
    // carries the details.
    return Json{{"success", status.status != JobState::failed}, {"result", status.to_result()}};
}

std::string _oauth_callback_error(const BridgeError& error) {
    const std::string_view message = error.message();
    // Matching on the message text gives one known failure an actionable hint; every other
    // BridgeError is shown after "Roblox sign-in failed: ".
    if (message.find(INVALID_CLIENT_PHRASE) != std::string_view::npos) {
        return "Roblox sign-in failed because this Bridge has invalid OAuth credentials. Update or rebuild the "
               "Bridge, restart it, and try again.";
    }
    return "Roblox sign-in failed: " + std::string(message);
}

// --- routes ----------------------------------------------------------------------------------------

asio::awaitable<Response> status(ApiContext& c, Request&) {
    const AccountState account = account_state(c);
    co_return http::json_response(Json{
        {"status", "ok"},
        {"bridge", BRIDGE_NAME},
        {"version", build_info::PACKAGE_VERSION},
        {"authMode", AUTH_MODE},
        {"dccWebSocket", "ws://" + c.settings.host + ":" + std::to_string(c.settings.dcc_port)},
        {"oauthConfigured", c.oauth.configured()},
        {"connected", account.connected},
        {"creatorConfigured", account.creator_configured},
        {"user_info", account.user_info},
        {"authError", account.auth_error},
        {"localization", c.localization.snapshot().to_dict()},
    });
}

asio::awaitable<Response> connect(ApiContext& c, Request&) {
    const AccountState account = account_state(c);
    co_return http::json_response(Json{
        {"success", account.connected && account.creator_configured},
        {"authMode", AUTH_MODE},
        {"connected", account.connected},
        {"creatorConfigured", account.creator_configured},
        {"user_info", account.user_info},
        {"authError", account.auth_error},
    });
}

asio::awaitable<Response> localization_route(ApiContext& c, Request&) {
    const localization::LocalizationSnapshot snapshot = c.localization.snapshot();
    Json locales = Json::array();
    for (const auto& [id, name] : localization::locale_names()) locales.push_back(Json{{"id", id}, {"name", name}});
    co_return http::json_response(Json{
        {"ok", true},
        {"mode", snapshot.mode},
        {"locale", snapshot.locale},
        {"studioLocale", optional_text(snapshot.studio_locale)},
        {"locales", std::move(locales)},
    });
}

asio::awaitable<Response> oauth_login(ApiContext& c, Request& request) {
    http::FieldErrors errors;
    // open_browser defaults to true; a malformed value is collected and raised before the OAuth
    // configuration is checked.
    const auto open_browser = http::query_boolean(request, "open_browser", true, errors);
    errors.raise_if_any();
    if (!c.oauth.configured()) throw BridgeError("OAuth is not configured. Set ROBLOX_OAUTH_CLIENT_ID.", 503);
    // A new sign-in attempt clears the previous error so that /status stops reporting it.
    c.auth_error.reset();
    const std::string url = c.oauth.build_authorize_url();
    // Failing to start a browser is ignored: the caller has the URL.
    if (*open_browser && c.open_browser) c.open_browser(url);
    co_return http::json_response(Json{{"authorizeUrl", url}});
}

asio::awaitable<Response> oauth_callback(ApiContext& c, Request& request) {
    // Each failure records its message in auth_error for the status routes and also renders the
    // callback page for the browser tab.
    const auto failed = [&c](std::string message) {
        c.auth_error = message;
        return _callback_page(message, false);
    };
    const auto error = request.query.get("error");
    // An error parameter from the authorization server wins over code and state; an empty one is
    // ignored.
    if (error && !error->empty()) co_return failed("Sign-in failed: " + std::string(*error));
    const auto code = request.query.get("code");
    const auto state = request.query.get("state");
    if (!code || code->empty() || !state || state->empty()) co_return failed("Sign-in failed: missing code or state.");

    std::optional<OAuthTokens> tokens;
    std::string failure;
    try {
        // Only BridgeError is turned into a page here; any other exception propagates to the
        // router.
        tokens = co_await c.oauth.exchange_code(std::string(*code), std::string(*state));
    } catch (const BridgeError& e) {
        failure = _oauth_callback_error(e);
    }
    // Without tokens, failure holds the message mapped in the catch above.
    if (!tokens) co_return failed(std::move(failure));
    co_await c.tokens.set_tokens(std::move(*tokens));
    c.auth_error.reset();
    co_return _callback_page("Signed in to Roblox. You can close this tab.", true);
}

asio::awaitable<Response> oauth_status(ApiContext& c, Request&) {
    co_return http::json_response(Json{
        {"configured", c.oauth.configured()},
        {"connected", c.tokens.configured()},
        {"userId", optional_text(c.tokens.current_user_id())},
        {"username", optional_text(c.tokens.current_username())},
        {"authError", optional_text(c.auth_error)},
    });
}

asio::awaitable<Response> oauth_logout(ApiContext& c, Request&) {
    // The server is asked to revoke only when the provider has an access token for it; the stored
    // tokens are then cleared and the error reset.
    if (const auto token = c.tokens.access_token_for_revoke()) co_await c.oauth.revoke(*token);
    co_await c.tokens.clear();
    c.auth_error.reset();
    co_return http::json_response(Json{{"success", true}, {"connected", false}});
}

asio::awaitable<Response> import_route(ApiContext& c, Request& request) {
    // The body must be a JSON object; ImportRequest::from_json turns it into the request handed to
    // the import service.
    ImportRequest import = ImportRequest::from_json(http::json_object_body(request));
    co_return http::json_response(import_answer(co_await c.service.import_model(std::move(import))));
}

asio::awaitable<Response> upload_status(ApiContext& c, Request& request) {
    co_return http::json_response(import_answer(co_await c.service.upload_status(request.path_param("operation_id"))));
}

asio::awaitable<Response> history(ApiContext& c, Request&) {
    Json records = Json::array();
    for (Json& record : c.history.all()) records.push_back(std::move(record));
    co_return http::json_response(Json{{"records", std::move(records)}});
}

asio::awaitable<Response> next_studio_job(ApiContext& c, Request& request) {
    http::FieldErrors errors;
    // protocol defaults to 1 and must lie in 1..MAX_RECORDED_STUDIO_PROTOCOL; both fields are
    // validated before any error is raised, so one answer lists every bad field.
    const auto protocol = http::query_integer(request, "protocol", 1, {1, MAX_RECORDED_STUDIO_PROTOCOL}, errors);
    const auto heartbeat_only = http::query_boolean(request, "heartbeatOnly", false, errors);
    errors.raise_if_any();

    c.studio_jobs.record_poll(*protocol);
    const bool current_plugin = *protocol >= STUDIO_PROTOCOL_VERSION;
    // Older plugins neither count as alive nor receive jobs; their jobs stay queued.
    if (current_plugin) c.monitor.note_studio_plugin_poll();
    // With heartbeatOnly the plugin only reports itself alive: it still counts for the monitor and
    // the locale, but no job leaves the queue.
    const StudioJobPtr job = *heartbeat_only || !current_plugin ? nullptr : c.studio_jobs.next_ready();

    const auto studio_locale = request.query.get("studioLocale");
    // The locale Studio reports on this poll, which may be absent, is fed to the store, and the
    // answer uses the snapshot the store returns.
    const localization::LocalizationSnapshot locale = c.localization.observe_studio_locale(studio_locale);
    co_return ObjectText()
        .value("ok", true)
        .job("job", job)
        .value("zelvoConnected", c.monitor.snapshot().dcc_connected)
        .value("locale", locale.locale)
        .value("localeMode", locale.mode)
        .value("strings", localization::plugin_translations(locale.locale))
        .value("bridgeExecutablePath", studio::_bridge_executable_path())
        .response();
}

asio::awaitable<Response> show_app(ApiContext& c, Request&) {
    c.monitor.note_studio_plugin_poll();
    // raised is false when there is no window to bring forward, which selects the headless
    // message.
    const bool raised = c.monitor.request_focus();
    co_return http::json_response(Json{
        {"ok", true},
        {"raised", raised},
        {"message", raised ? "Zelvo Roblox Bridge window raised." : "Bridge is running without a desktop window."},
    });
}

asio::awaitable<Response> complete_studio_job(ApiContext& c, Request& request) {
    const Json body = http::json_object_body(request);
    http::FieldErrors errors;
    // success has no default, so a missing value is a field error; message defaults to an empty
    // string.
    const auto success = http::body_boolean(body, "success", std::nullopt, errors);
    auto message = http::body_string(body, "message", "", errors);
    errors.raise_if_any();

    c.monitor.note_studio_plugin_poll();
    // complete may give back no job, which is answered as "job":null.
    const StudioJobPtr job = c.studio_jobs.complete(request.path_param("job_id"), *success, std::move(*message));
    co_return ObjectText().value("ok", true).job("job", job).response();
}

using Route = asio::awaitable<Response> (*)(ApiContext&, Request&);

}  // namespace

void add_browser_policy(http::Router& router, std::string configured_host) {
    // Runs first: a request with more than one Host header, or with one Host value not allowed for
    // the configured host, is refused with 403 before the origin rule.
    router.use([host = std::move(configured_host)](Request& request, const http::Handler& next) -> asio::awaitable<Response> {
        // Only clients other than browsers leave Host out; browsers never send it twice.
        const auto values = request.headers.get_all("host");
        if (values.size() > 1 || (values.size() == 1 && !host_allowed(values.front(), host))) co_return refused_origin();
        co_return co_await next(request);
    });
    // The origin rule and then the CORS layer follow, so a refused origin never reaches the
    // preflight answer.
    router.use(reject_untrusted_browser_origin);
    router.use(trusted_origin_cors);
}

void add_routes(http::Router& router, ApiContext& context) {
    const std::array<std::tuple<const char*, const char*, Route>, 13> routes = {{
        {"GET", "/status", status},
        {"GET", "/api/localization", localization_route},
        {"POST", "/connect", connect},
        {"GET", "/oauth/login", oauth_login},
        {"GET", "/oauth/callback", oauth_callback},
        {"GET", "/oauth/status", oauth_status},
        {"POST", "/oauth/logout", oauth_logout},
        {"POST", "/import", import_route},
        {"GET", "/upload-status/{operation_id}", upload_status},
        {"GET", "/history", history},
        {"GET", "/api/studio/jobs/next", next_studio_job},
        {"POST", "/api/studio/app/show", show_app},
        {"POST", "/api/studio/jobs/{job_id}/complete", complete_studio_job},
    }};
    for (const auto& [method, pattern, route] : routes) {
        // The context is captured by reference, not copied, so every route sees the same
        // auth_error and stores.
        router.add(method, pattern, [&context, route = route](Request& request) { return route(context, request); });
    }
}

}  // namespace zelvo::api
