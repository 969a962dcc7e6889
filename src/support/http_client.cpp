/*
 * Runs HTTP requests on a Boost.Asio io_context through libcurl's multi-socket interface. curl
 * tells Impl which sockets to watch and when to fire its timer. Impl turns those requests into
 * asio waits, calls curl_multi_socket_action when they complete, and then collects the easy
 * handles that have ended. Each hop of a redirect chain is one Transfer, whose callbacks parse the
 * response head, cap the body, stream the request body, and apply the address policy and the
 * inactivity watchdog. send() awaits each Transfer, rethrows its failure, and builds the next hop
 * after a redirect until MAX_REDIRECTS is reached.
 */
#include "support/http_client.hpp"

#include "build_info.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>

namespace zelvo::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

// The function-local static calls curl_global_init once, when the first client is built, and
// curl_global_cleanup at program exit.
void ensure_curl_initialised() {
    struct Global {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static Global global;
}

// One request of a redirect chain.
struct Hop {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<BodyPart> body;
};

// The request's body text, then its parts.
std::vector<BodyPart> body_of(const HttpRequest& request) {
    std::vector<BodyPart> body;
    // A non-empty body string is sent before the parts; an empty one adds no part.
    if (!request.body.empty()) body.emplace_back(std::string_view(request.body));
    body.insert(body.end(), request.body_parts.begin(), request.body_parts.end());
    return body;
}

bool names_header(const HttpHeader& header, std::string_view name) { return text::ascii_iequals(header.name, name); }

// The request that follows a redirect answer: the method browsers use, the body dropped when the
// method became GET, and the credentials dropped when the target lies on another origin.
Hop next_hop(const Hop& hop, const HttpResponse& answer) {
    // The new method comes from redirect_method for the answer's status. The Location value is
    // resolved against the current hop's URL.
    Hop next{redirect_method(answer.status, hop.method), resolve_redirect(hop.url, *answer.header("Location")),
             hop.headers, hop.body};
    // When the method has turned into GET, for example a POST that redirect_method maps to GET,
    // the body goes and so do the headers that describe it.
    if (next.method == "GET" && hop.method != "GET") {
        next.body = {};
        std::erase_if(next.headers, [](const HttpHeader& h) {
            return names_header(h, "Content-Type") || names_header(h, "Content-Length") ||
                   names_header(h, "Transfer-Encoding");
        });
    }
    // Authorization is sent only within the same origin; every other header is carried to the new
    // target.
    if (!same_origin(hop.url, next.url)) {
        std::erase_if(next.headers, [](const HttpHeader& h) { return names_header(h, "Authorization"); });
    }
    return next;
}

std::string address_text(const curl_sockaddr& socket_address) {
    tcp::endpoint endpoint;
    // The copy is bounded by the endpoint's capacity, so a longer addrlen is cut off rather than
    // copied past it.
    std::memcpy(endpoint.data(), &socket_address.addr,
                std::min<std::size_t>(socket_address.addrlen, endpoint.capacity()));
    auto address = endpoint.address();
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        // Clearing the scope id removes any zone suffix, so the policy sees a plain IPv6 address.
        v6.scope_id(0);
        return v6.to_string();
    }
    return address.to_string();
}

}  // namespace

HttpBodyTooLarge::HttpBodyTooLarge(std::size_t limit)
    : std::runtime_error("Response body exceeds " + std::to_string(limit) + " bytes."), limit_(limit) {}

HttpAddressRefused::HttpAddressRefused(std::string address)
    : std::runtime_error("Connection to " + address + " refused by the address policy."), address_(std::move(address)) {}

struct HttpClient::Impl {
    struct Transfer;

    // A socket curl asked us to watch. Curl owns the descriptor: it is released, never closed, here.
    struct SocketWatch {
        explicit SocketWatch(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false;
        bool writing = false;
        // Set when curl drops the socket, so that waits still queued on it do nothing when they
        // complete.
        bool removed = false;
    };

    Impl(asio::io_context& io_context, HttpClientOptions client_options)
        : io(io_context),
          options(std::move(client_options)),
          timeout(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_seconds))),
          curl_timer(io) {
        ensure_curl_initialised();
        multi = curl_multi_init();
        if (multi == nullptr) throw std::runtime_error("libcurl could not create a multi handle.");
        // From here on, curl drives the socket watching and the timer. Both callbacks receive this
        // Impl as their user pointer.
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket_change);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer_change);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Impl() { close(); }

    asio::awaitable<void> perform(Transfer& t);
    void finish(Transfer& t);
    void detach(Transfer& t);
    void arm_watchdog(Transfer& t);

    void close() {
        if (closed) return;
        closed = true;
        // Iterates over a copy because fail(), through finish() and detach(), erases each transfer
        // from in_flight.
        for (Transfer* t : std::vector<Transfer*>(in_flight.begin(), in_flight.end())) {
            fail(*t, HttpTransportError(TransportFailure::ClientClosed, "The HTTP client was closed."));
        }
        // The sockets are released before the multi cleanup, so asio never closes descriptors that
        // belong to curl.
        for (auto& [fd, watch] : watches) release(*watch);
        watches.clear();
        curl_multi_cleanup(multi);  // closes pooled connections
        multi = nullptr;
        curl_timer.cancel();
    }

    void fail(Transfer& t, const HttpTransportError& error);

    // release() leaves the descriptor open, and `removed` tells any pending handler to stop.
    static void release(SocketWatch& watch) {
        watch.removed = true;
        boost::system::error_code ignored;
        watch.socket.release(ignored);
    }

    static int on_socket_change(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
        auto& self = *static_cast<Impl*>(self_ptr);
        // After close(), every socket change is ignored, because the watches have already been
        // emptied.
        if (self.closed) return 0;
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self.watches.find(fd); it != self.watches.end()) {
                release(*it->second);
                self.watches.erase(it);
            }
            return 0;
        }
        // operator[] inserts an empty slot for a descriptor not seen before, and that slot is
        // filled below. A change for a known socket only updates `wanted` and arms any missing
        // wait.
        auto& watch = self.watches[fd];
        if (!watch) {
            watch = std::make_shared<SocketWatch>(self.io);
            // Only readiness waits run on this socket, for which its protocol does not matter.
            boost::system::error_code ec;
            watch->socket.assign(tcp::v4(), fd, ec);
            // Returning -1 tells curl that the callback failed.
            if (ec) return -1;
        }
        watch->wanted = what;
        self.wait_for(watch, fd);
        return 0;
    }

    void wait_for(const std::shared_ptr<SocketWatch>& watch, curl_socket_t fd) {
        // One helper serves both directions through a pointer to the reading or writing flag.
        // While a wait is pending, the flag stops a second one being queued.
        const auto wait = [this, &watch, fd](bool SocketWatch::*pending, tcp::socket::wait_type type, int event) {
            (*watch).*pending = true;
            // The handler holds its own shared_ptr copy, so the SocketWatch stays alive after it
            // leaves watches until the handler has run.
            watch->socket.async_wait(type, [this, watch, fd, pending, event](boost::system::error_code ec) {
                (*watch).*pending = false;
                if (ec || watch->removed) return;
                act(fd, event);
                // asio waits are one-shot, so the wait is re-armed after acting. curl may have
                // changed `wanted` or removed the socket inside act().
                if (!watch->removed) wait_for(watch, fd);
            });
        };
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) wait(&SocketWatch::reading, tcp::socket::wait_read, CURL_CSELECT_IN);
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) wait(&SocketWatch::writing, tcp::socket::wait_write, CURL_CSELECT_OUT);
    }

    static int on_timer_change(CURLM*, long timeout_ms, void* self_ptr) {
        auto& self = *static_cast<Impl*>(self_ptr);
        // A negative value is curl's request to delete its timer.
        if (timeout_ms < 0) {
            self.curl_timer.cancel();
            return 0;
        }
        // Setting a new expiry cancels the pending wait; that wait's handler sees an error and
        // does nothing, so only the latest timeout fires.
        self.curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self.curl_timer.async_wait([&self](boost::system::error_code ec) {
            // CURL_SOCKET_TIMEOUT tells curl that its own timeout has elapsed rather than that a
            // socket is ready.
            if (!ec) self.act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Lets curl work on a ready socket (or its timer) and collects the transfers that ended.
    void act(curl_socket_t fd, int events);

    asio::io_context& io;
    HttpClientOptions options;
    // The inactivity limit for a connected transfer, converted once from options.timeout_seconds.
    Clock::duration timeout;
    CURLM* multi = nullptr;
    asio::steady_timer curl_timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches;
    // Transfers currently added to the multi handle; each one removes itself in detach().
    std::unordered_set<Transfer*> in_flight;
    bool closed = false;
};

// One easy handle: a single request of a redirect chain and what came back for it.
struct HttpClient::Impl::Transfer {
    // The shared_ptr to Impl keeps the client state alive as long as any Transfer exists. `done`
    // expires at the maximum time point, so waiting on it ends only when finish() cancels it.
    Transfer(std::shared_ptr<Impl> owner, const HttpRequest& original, Hop this_hop)
        : client(std::move(owner)),
          request(original),
          hop(std::move(this_hop)),
          easy(curl_easy_init()),
          body(hop.body),
          watchdog(client->io),
          done(client->io, Clock::time_point::max()) {
        if (easy == nullptr) throw std::runtime_error("libcurl could not create a request handle.");
        configure();
    }

    ~Transfer() {
        // Detaching first removes the easy handle from the multi handle before the handle is
        // cleaned up.
        client->detach(*this);
        curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void configure() {
        const auto& options = client->options;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // keeps reason phrases
        // An empty proxy string turns off proxy use, including proxies named in environment
        // variables.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // Stops curl from using signals for its own time-outs.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Only the configured CA file is trusted; the null CAPATH below clears any CA directory.
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        // The connect time-out in whole milliseconds, rounded up with a 1 ms floor: 2.5 s gives
        // 2500, and 0 gives 1. After connecting, the watchdog applies instead.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::ceil(std::max(options.timeout_seconds, 0.001) * 1000.0)));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body_data);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        // With an address policy, every connection is opened through on_open_socket. Connections
        // are neither reused nor kept, so every request passes the check.
        if (request.allow_address) {
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
        // A GET without a body uses curl's GET mode. Anything else is sent as POST with its exact
        // size, streamed through the read callback, and a method other than POST (PUT, or a GET
        // with a body) replaces the verb through CUSTOMREQUEST.
        if (hop.method == "GET" && body.size() == 0) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_body_wanted);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_body_rewind);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
            if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        for (const auto& h : hop.headers) {
            // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
            append_header(h.name + (h.value.empty() ? ";" : ": " + h.value));
        }
        append_header("Expect:");  // no 100-continue round trip before large bodies
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    }

    void append_header(const std::string& line) {
        curl_slist* extended = curl_slist_append(header_list, line.c_str());
        // curl_slist_append returns null on failure and leaves the old list as it was. header_list
        // is therefore only replaced on success, so the destructor can still free it.
        if (extended == nullptr) throw std::bad_alloc();
        header_list = extended;
    }

    void touch() { last_activity = Clock::now(); }

    static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        t.touch();
        if (t.head_complete) return length;  // trailers
        try {
            // Header lines are fed in until the reader reports a complete head. Until then, curl
            // gets the full length back so it carries on.
            if (!t.reader.feed({data, length})) return length;
            t.head_complete = true;
            auto& head = t.reader.head();
            head.url = t.hop.url;
            if (is_redirect(head)) {
                t.redirect = true;  // the body of a redirect is never read
                // Returning 0 aborts the transfer. The redirect flag makes throw_if_failed treat
                // that abort as success.
                return 0;
            }
            // The caller's hook sees the final head once, with its url set to this hop.
            if (t.request.on_head) t.request.on_head(head);
            return length;
        } catch (...) {
            // Exceptions cannot cross curl's C callbacks. The exception is stored here and
            // rethrown by throw_if_failed, and returning 0 aborts the transfer.
            t.failure = std::current_exception();
            return 0;
        }
    }

    static std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        t.touch();
        auto& body = t.reader.head().body;
        // Written as a subtraction so the sum cannot overflow. For example, with a limit of 1000
        // and 990 bytes held, a further 20 bytes fail.
        if (length > t.request.max_body_bytes - body.size()) {
            t.failure = std::make_exception_ptr(HttpBodyTooLarge(t.request.max_body_bytes));
            return 0;
        }
        body.append(data, length);
        return length;
    }

    static std::size_t on_body_wanted(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        t.touch();
        return t.body.read(buffer, size * count);
    }

    // Curl rewinds the body when it re-sends the request on a fresh connection.
    static int on_body_rewind(void* self, curl_off_t offset, int origin) {
        auto& t = *static_cast<Transfer*>(self);
        // Only absolute seeks to a non-negative offset are supported; any other request tells curl
        // the body cannot be rewound.
        if (origin != SEEK_SET || offset < 0 || !t.body.seek(static_cast<std::uint64_t>(offset))) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        return CURL_SEEKFUNC_OK;
    }

    static int on_connected(void* self, char*, char*, int, int) {
        auto& t = *static_cast<Transfer*>(self);
        t.connected = true;
        t.touch();
        // From this point, the watchdog limits inactivity, and `connected` separates connect
        // failures from read failures.
        t.client->arm_watchdog(t);
        return CURL_PREREQFUNC_OK;
    }

    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* socket_address) {
        auto& t = *static_cast<Transfer*>(self);
        try {
            std::string address = address_text(*socket_address);
            // A refused address returns CURL_SOCKET_BAD, so curl moves on to the next resolved
            // address. The most recent refused address is remembered.
            if (!t.request.allow_address(address)) {
                t.refused_address = std::move(address);
                return CURL_SOCKET_BAD;
            }
        } catch (...) {
            t.failure = std::current_exception();
            return CURL_SOCKET_BAD;
        }
        ++t.addresses_allowed;
        // The socket is created here, and curl owns it from now on.
        return ::socket(socket_address->family, socket_address->socktype, socket_address->protocol);
    }

    // A time-out before the connection counts as a connect time-out, and one after it as a read
    // time-out. Any other error before connecting counts as a connect error.
    TransportFailure failure_kind() const {
        switch (result) {
            case CURLE_UNSUPPORTED_PROTOCOL: return TransportFailure::UnsupportedProtocol;
            case CURLE_URL_MALFORMAT: return TransportFailure::InvalidURL;
            case CURLE_OPERATION_TIMEDOUT:
                return connected ? TransportFailure::ReadTimeout : TransportFailure::ConnectTimeout;
            default: break;
        }
        if (!connected) return TransportFailure::ConnectError;
        switch (result) {
            case CURLE_SEND_ERROR: return TransportFailure::WriteError;
            case CURLE_GOT_NOTHING:
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_PARTIAL_FILE:
            case CURLE_BAD_CONTENT_ENCODING:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM: return TransportFailure::RemoteProtocolError;
            default: return TransportFailure::ReadError;
        }
    }

    // A stored exception wins over curl's result code because it caused the abort. After that, a
    // redirect abort counts as success.
    void throw_if_failed() const {
        if (failure) std::rethrow_exception(failure);
        if (redirect || result == CURLE_OK) return;
        // Address refusal is reported only when no address passed the policy. If one did pass, the
        // failure belongs to that connection.
        if (addresses_allowed == 0 && !refused_address.empty()) throw HttpAddressRefused(refused_address);
        throw HttpTransportError(failure_kind(), error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    }

    static inline const std::string USER_AGENT = std::string("zelvo-roblox-bridge/") + build_info::PACKAGE_VERSION;

    std::shared_ptr<Impl> client;
    // Held by reference: the request passed to send() is used for as long as this Transfer lives.
    const HttpRequest& request;
    const Hop hop;
    CURL* easy;
    curl_slist* header_list = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    ResponseHeadReader reader;
    // Reads the hop's body parts on demand for on_body_wanted and can seek back for
    // on_body_rewind.
    BodyReader body;  // over hop.body
    int addresses_allowed = 0;
    std::string refused_address;
    bool head_complete = false;
    bool redirect = false;
    bool connected = false;
    bool added = false;
    bool finished = false;
    std::exception_ptr failure;  // from a hook, the body limit, the watchdog or close()
    CURLcode result = CURLE_OK;
    Clock::time_point last_activity = Clock::now();
    asio::steady_timer watchdog;  // the inactivity time-out once connected
    asio::steady_timer done;      // cancelled when the transfer ends
};

asio::awaitable<void> HttpClient::Impl::perform(Transfer& t) {
    if (closed) throw HttpTransportError(TransportFailure::ClientClosed, "The HTTP client was closed.");
    t.touch();
    // Adding the handle makes curl call the socket and timer callbacks. The coroutine then sleeps
    // on `done` until finish() cancels it.
    if (const CURLMcode code = curl_multi_add_handle(multi, t.easy); code != CURLM_OK) {
        throw std::runtime_error(curl_multi_strerror(code));
    }
    t.added = true;
    in_flight.insert(&t);
    // Checked first, so a transfer already finished is not waited on.
    if (!t.finished) co_await t.done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!t.finished) {  // the awaiting task was cancelled
        finish(t);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

void HttpClient::Impl::act(curl_socket_t fd, int events) {
    if (closed) return;
    int running = 0;
    // The running count is not used: the ended transfers come from the info queue below.
    curl_multi_socket_action(multi, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        // CURLOPT_PRIVATE maps the easy handle back to its Transfer.
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        t->result = message->data.result;
        finish(*t);
    }
}

void HttpClient::Impl::detach(Transfer& t) {
    // `added` means a second detach() skips the multi removal, because finish() and the destructor
    // both call it.
    if (t.added) {
        curl_multi_remove_handle(multi, t.easy);
        t.added = false;
    }
    in_flight.erase(&t);
}

void HttpClient::Impl::finish(Transfer& t) {
    detach(t);
    t.finished = true;
    // Cancelling `done` wakes perform(), and cancelling the watchdog stops its checks.
    t.watchdog.cancel();
    t.done.cancel();
}

void HttpClient::Impl::fail(Transfer& t, const HttpTransportError& error) {
    // Only the first failure is kept; for example, a body-limit error is not replaced by a later
    // close().
    if (!t.failure) t.failure = std::make_exception_ptr(error);
    finish(t);
}

void HttpClient::Impl::arm_watchdog(Transfer& t) {
    // Expires one timeout after the last activity. If there has been activity since, it re-arms
    // from the new last_activity instead of failing.
    t.watchdog.expires_at(t.last_activity + timeout);
    t.watchdog.async_wait([this, &t](boost::system::error_code ec) {
        if (ec || t.finished) return;
        if (Clock::now() - t.last_activity < timeout) {
            arm_watchdog(t);
            return;
        }
        curl_off_t sent = 0;
        curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        const std::string seconds = json_text::format_double(options.timeout_seconds);
        // If fewer bytes have been uploaded than the body holds, the server is not taking data,
        // which is a write time-out. Otherwise the server has gone silent, which is a read
        // time-out.
        if (static_cast<std::uint64_t>(sent) < t.body.size()) {
            fail(t, HttpTransportError(TransportFailure::WriteTimeout,
                                       "The server accepted no request data for " + seconds + " s."));
        } else {
            fail(t, HttpTransportError(TransportFailure::ReadTimeout, "The server sent no data for " + seconds + " s."));
        }
    });
}

HttpClient::HttpClient(asio::io_context& io, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

// Closing fails the transfers still running; Impl itself lives on while any Transfer still holds
// it.
HttpClient::~HttpClient() { impl_->close(); }

void HttpClient::close() { impl_->close(); }

asio::awaitable<HttpResponse> HttpClient::send(const HttpRequest& request) {
    // The local copy keeps Impl alive across the coroutine's suspensions.
    const std::shared_ptr<Impl> impl = impl_;
    Hop hop{request.method, request.url, request.headers, body_of(request)};
    for (int redirects = 0;; ++redirects) {
        // Each hop is a fresh Transfer destroyed at the end of its iteration, so its easy handle
        // is freed before the next hop starts.
        Impl::Transfer transfer(impl, request, std::move(hop));
        co_await impl->perform(transfer);
        transfer.throw_if_failed();
        // The parsed head is moved out with its body.
        if (!transfer.redirect) co_return std::move(transfer.reader.head());
        // `redirects` counts the redirects already followed, so with a limit of N, the redirect
        // answer that arrives after N followed redirects throws.
        if (redirects == MAX_REDIRECTS) {
            throw HttpTransportError(TransportFailure::TooManyRedirects, "Exceeded maximum allowed redirects.");
        }
        hop = next_hop(transfer.hop, transfer.reader.head());
        // The caller's hook runs before the scheme check and can throw to refuse the target.
        if (request.check_redirect) request.check_redirect(hop.url);
        // A redirect to a scheme other than http or https is refused here, before a Transfer is
        // built for it.
        if (!is_http_url(hop.url)) {
            throw HttpTransportError(TransportFailure::UnsupportedProtocol, "Redirect to an unsupported scheme: " + hop.url);
        }
    }
}

}  // namespace zelvo::http
