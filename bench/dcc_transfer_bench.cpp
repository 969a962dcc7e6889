// The DCC transfer benchmark. Run without arguments, it hands over to bench/dcc_transfer_bench.py, which
// measures this program as the bridge's receiver against a python3-websockets reference receiver and a
// plain socket-to-file copy of the same bytes.
//
// With `--receive <max_download_bytes> <staging folder>` it is the bridge's receiver: the real WebSocket
// listener and connection handler on 127.0.0.1, spooling into the staging folder, with an import that
// only stages the received file as the import pipeline does. It prints "port <n>" once listening and
// "staged <bytes>" after each file (whose staged copy it then removes), and ends on SIGINT or SIGTERM.
//
// With `--copy <folder>` it is the plain copy: it accepts one TCP connection on 127.0.0.1, reads it into
// one reused buffer and writes every byte to a file in the folder until the peer shuts its side, then
// answers one byte. It prints "port <n>" once listening and "copied <bytes>" at the end.
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "importing/retention.hpp"
#include "studio/studio_jobs.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/signal_set.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

int receive(std::int64_t byte_limit, const fs::path& staging_folder) {
    using namespace zelvo;
    asio::io_context io;
    BridgeMonitor monitor;
    StudioJobStore studio_jobs;
    importing::StagingStore staging(staging_folder);
    asio::thread_pool spool_writer(1);
    dcc::DccBridgeServer server(byte_limit, staging.directory(), monitor, &studio_jobs,
                                [&](WebSocketConnection&, dcc::TransferSession session) -> asio::awaitable<void> {
                                    const std::int64_t size = session.size();
                                    const fs::path staged = staging.adopt("bench.glb", std::move(session).take_file());
                                    staging.discard(staged);
                                    std::printf("staged %lld\n", static_cast<long long>(size));
                                    std::fflush(stdout);
                                    co_return;
                                },
                                spool_writer.get_executor());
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

int copy(const fs::path& folder) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    const int peer = ::accept(listener, nullptr, nullptr);
    const fs::path target = folder / "copied";
    const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (peer < 0 || file < 0) {
        std::perror("accept or open");
        return 1;
    }
    constexpr std::size_t BUFFER = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER);
    long long copied = 0;
    for (;;) {
        const ssize_t n = ::read(peer, buffer.get(), BUFFER);
        if (n <= 0) break;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(file, buffer.get() + written, static_cast<std::size_t>(n - written));
            if (w <= 0) {
                std::perror("write");
                return 1;
            }
            written += w;
        }
        copied += n;
    }
    (void)::write(peer, "!", 1);
    std::printf("copied %lld\n", copied);
    std::fflush(stdout);
    ::close(file);
    ::close(peer);
    ::close(listener);
    fs::remove(target);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--receive") return receive(std::atoll(argv[2]), argv[3]);
    if (argc == 3 && std::string_view(argv[1]) == "--copy") return copy(argv[2]);
    const char* python = "/usr/bin/python3";
    const std::string script = ZELVO_SOURCE_DIR "/bench/dcc_transfer_bench.py";
    std::vector<char*> driver{const_cast<char*>(python), const_cast<char*>(script.c_str())};
    driver.insert(driver.end(), argv, argv + argc);  // this program, then the driver's own options
    driver.push_back(nullptr);
    execv(python, driver.data());
    std::perror("could not start bench/dcc_transfer_bench.py");
    return 1;
}
