// The DCC transfer benchmark. Run without arguments, it hands over to bench/dcc_transfer_bench.py, which
// measures this program as the bridge's receiver against a python3-websockets reference receiver.
//
// With `--receive <max_download_bytes>` it is the bridge's receiver: the real WebSocket listener and
// connection handler on 127.0.0.1, with an import that only joins the received chunks. It prints
// "port <n>" once listening and "assembled <bytes>" after each file, and ends on SIGINT or SIGTERM.
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "studio/studio_jobs.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;

int receive(std::int64_t byte_limit) {
    using namespace zelvo;
    asio::io_context io;
    BridgeMonitor monitor;
    StudioJobStore studio_jobs;
    dcc::DccBridgeServer server(byte_limit, monitor, &studio_jobs,
                                [](WebSocketConnection&, dcc::TransferSession session) -> asio::awaitable<void> {
                                    const std::string file = std::move(session).assemble();
                                    std::printf("assembled %zu\n", file.size());
                                    std::fflush(stdout);
                                    co_return;
                                });
    WebSocketListener listener(io.get_executor(), server.handler());
    WebSocketOptions options;
    options.hosts = {"127.0.0.1"};
    options.max_message_bytes = static_cast<std::size_t>(byte_limit + dcc::MESSAGE_SIZE_ALLOWANCE);
    options.origin_allowed = dcc::dcc_origin_allowed;
    listener.open(std::move(options));
    std::printf("port %u\n", static_cast<unsigned>(listener.port()));
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { asio::co_spawn(io, listener.close(), asio::detached); });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--receive") return receive(std::atoll(argv[2]));
    const char* python = "/usr/bin/python3";
    const std::string script = ZELVO_SOURCE_DIR "/bench/dcc_transfer_bench.py";
    execl(python, python, script.c_str(), argv[0], static_cast<char*>(nullptr));
    std::perror("could not start bench/dcc_transfer_bench.py");
    return 1;
}
