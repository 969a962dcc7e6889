// The DCC connection handler on the real WebSocket listener, driven over loopback by the fake Zelvo
// client (tests/fakes/zelvo_client.py).
#include "dcc/dcc_server.hpp"

#include "core/config.hpp"
#include "core/monitor.hpp"
#include "dcc/spool_folder.hpp"
#include "importing/scratch_dir.hpp"
#include "studio/studio_jobs.hpp"
#include "support/json_lines_process.hpp"
#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::dcc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::sleep_for;

// Runs one scripted connection of the fake client while the loop keeps serving; gives its output lines.
asio::awaitable<std::vector<Json>> run_client(std::string url, Json steps, Json origins = Json::array()) {
    return testing::run_json_lines_process({"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/fakes/zelvo_client.py", "script",
                                            std::move(url), json_text::to_wire(steps), json_text::to_wire(origins)});
}

// The messages among the client's lines.
std::vector<Json> messages_of(const std::vector<Json>& lines) {
    std::vector<Json> messages;
    for (const Json& line : lines)
        if (line.contains("message")) messages.push_back(line["message"]);
    return messages;
}

Json message(std::string_view type, Json payload) {
    return {{"type", type}, {"payload", std::move(payload)}};
}

Json chunk_step(std::string id, std::string name, std::string type, int index, int total, std::string data) {
    return {{"chunk",
             {{"fileId", id}, {"fileName", name}, {"fileType", type}, {"chunkIndex", index}, {"chunkTotal", total},
              {"data", data}}}};
}

Json ack(std::string id, int index) {
    return message("file_transfer_ack", {{"success", true}, {"fileId", id}, {"fileIndex", index}, {"code", 0}});
}

Json error_reply(std::string text) {
    return message("error", {{"success", false}, {"message", text}, {"code", 1001}});
}

// The message part of the monitor's events ("HH:MM:SS  message").
std::vector<std::string> event_messages(BridgeMonitor& monitor) {
    std::vector<std::string> out;
    for (const std::string& event : monitor.events()) out.push_back(event.substr(10));
    return out;
}

// One bridge's DCC side on a loopback listener: the monitor, the Studio job store, the server with an
// import task that records what it was given, and a log of what happened in order.
struct Bridge {
    // Members are built in declaration order, so spool, monitor, jobs and spool_writer already
    // exist when server takes their path, references, pointer and executor. Keep that order when
    // adding fields. A false with_job_store passes a null store; the handshake test expects that
    // to give an immediate not-ready answer. The clock is injectable so a test can make a plugin
    // poll look older than it is.
    explicit Bridge(asio::io_context& io, std::int64_t byte_limit = 1 << 20, bool with_job_store = true,
                    BridgeMonitor::SteadyClock clock = [] { return std::chrono::steady_clock::now(); })
        : monitor(std::move(clock), [] { return std::chrono::system_clock::now(); }),
          server(byte_limit, spool.path(), monitor, with_job_store ? &jobs : nullptr,
                 [this](WebSocketConnection& connection, TransferSession session) {
                     // A file of this id fails to start with an error that no reply to a message covers.
                     if (session.header().file_id == "unstartable") throw std::logic_error("import could not start");
                     // The callback throws synchronously, before any coroutine starts, for the
                     // "unstartable" id. Every other id returns run_import's awaitable for the
                     // server to run.
                     return run_import(connection, std::move(session));
                 },
                 spool_writer.get_executor()),
          listener(io.get_executor(), [this](WebSocketConnection& connection) -> asio::awaitable<void> {
              // Only connections the listener admits reach this lambda. Requests refused by origin
              // never increment the count, as the origin test checks.
              ++connections;
              if (on_connection) on_connection();
              // Handler exceptions are caught and logged here so the listener's coroutine ends
              // normally. Tests match the "handler failed: ..." entry text exactly.
              try {
                  co_await server.handle(connection);
                  log.push_back("handler returned");
              } catch (const std::exception& e) {
                  log.push_back(std::string("handler failed: ") + e.what());
              }
          }) {}

    // Reads the received file's bytes relative to the spool directory and records them before any
    // delay. A test therefore sees "import <id>" and the contents as soon as the import starts.
    asio::awaitable<void> run_import(WebSocketConnection& connection, TransferSession session) {
        log.push_back("import " + session.header().file_id);
        imported.push_back(testing_support::contents_of(std::move(session).take_file(), spool.path()));
        // With the default zero delay the import sends nothing back. Most tests therefore see acks
        // but no file_transfer_complete.
        if (import_delay == 0s) co_return;
        co_await sleep_for(import_delay);
        // Records whether the monitor still counts the link as connected after the delay. It reads
        // "link connected" while a handler waits for the import, and "link not connected" once the
        // listener is closing.
        log.push_back(monitor.snapshot().dcc_connected ? "link connected" : "link not connected");
        try {
            Json payload = {{"fileId", session.header().file_id}};
            // The connection may have closed during the delay. In that case the send throws
            // WebSocketClosed and the import logs a refusal instead of failing.
            co_await DccBridgeServer::_send(connection, MESSAGE_FILE_TRANSFER_COMPLETE, std::move(payload));
            log.push_back("import sent");
        } catch (const WebSocketClosed&) {
            log.push_back("import send refused");
        }
        log.push_back("import finished");
    }

    // The default limit of 2 << 20 is 2097152 bytes per message. The listener test instead opens
    // with dcc_listener_options, which derives the limit from settings.
    void open(std::vector<std::string> hosts = {"127.0.0.1"}, std::size_t max_message_bytes = 2 << 20) {
        WebSocketOptions options;
        options.hosts = std::move(hosts);
        options.max_message_bytes = max_message_bytes;
        options.origin_allowed = dcc_origin_allowed;
        listener.open(std::move(options));
    }

    std::string url(std::string_view host = "127.0.0.1") const {
        return "ws://" + std::string(host) + ":" + std::to_string(listener.port()) + "/";
    }

    // Holds the transfer spool files; traces_in counts what is left in it after connections end.
    testing_support::ScratchDir spool;
    BridgeMonitor monitor;
    StudioJobStore jobs;
    // One worker thread, whose executor the server is given for spool writes.
    asio::thread_pool spool_writer{1};
    DccBridgeServer server;
    WebSocketListener listener;
    // Zero means run_import returns right after recording; otherwise it sleeps and then tries to
    // send file_transfer_complete.
    std::chrono::steady_clock::duration import_delay = 0s;
    std::function<void()> on_connection;  // runs when a connection opens, before its first message
    int connections = 0;
    // Handler and import events in the order they happened; tests compare it whole, so every
    // push_back here is part of the expected sequences.
    std::vector<std::string> log;
    std::vector<std::string> imported;
};

// Runs the test body as a coroutine on an event loop driven by this thread.
void run_on_loop(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    // The completion handler stores any exception from the body. It is rethrown on the test thread
    // so gtest reports it.
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr error) { failure = error; });
    // run() returns only when no work is left. Each body therefore ends by closing the listener;
    // otherwise the loop would keep serving and never return.
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(DccServer, HandshakeWaitsForALiveCompatiblePlugin) {
    // The expected not-ready handshake_ack payload, compared as whole JSON, so every key and value
    // must match the server's reply exactly.
    const Json not_ready = Json::parse(R"({"success":true,"clientName":"Roblox","dccVersion":"Roblox Open Cloud",
        "pluginVersion":"1.0.0","protocolVersion":"1.0.0","bridgeConnected":true,"connected":false,
        "studioConnected":false,"connectionState":"waiting_for_roblox_studio","actionRequired":true,
        "message":"Roblox Studio is not connected. Start Roblox Studio, open the Zelvo Bridge plugin, turn Auto on and allow HTTP requests. Zelvo Studio will remain disconnected until the plugin is paired."})");
    // The ready answer differs from not_ready by its connected flags, the Studio protocol version
    // 6, the connection state, and the absence of a message.
    const Json ready = Json::parse(R"({"success":true,"clientName":"Roblox","dccVersion":"Roblox Open Cloud",
        "pluginVersion":"1.0.0","protocolVersion":"1.0.0","bridgeConnected":true,"connected":true,
        "studioConnected":true,"studioProtocolVersion":6,"connectionState":"connected","actionRequired":false})");

    // The plugin polls `delay` after the connection opens; from then on the monitor's clock runs `age`
    // ahead of the real one, so the poll looks that much older than it is.
    struct Scenario {
        // Names the scenario in failure messages.
        const char* label;
        bool job_store;
        // Protocol the plugin reports on its poll; 0 means the plugin never polls. Scenario
        // "plugin of protocol 5" shows a poll with protocol 5 still gets the not-ready answer.
        int poll_protocol;                          // 0: the plugin never polls
        std::chrono::steady_clock::duration age;
        std::chrono::steady_clock::duration delay;
        bool ready;
        // Bounds on the reply's arrival time in seconds. Not-ready answers must come no earlier
        // than 2.95 s, so the server waits about that long before giving up; ready answers to an
        // earlier poll come within 1 s.
        double min_at, max_at;                      // when the answer may arrive, in seconds
    };
    // Taken together, a poll 2 s old counts as live while one 5 s old does not. A poll made 1.5 s
    // into the wait is answered before 2.9 s, so the server notices it while still waiting.
    const Scenario scenarios[] = {
        {"no plugin", true, 0, 0s, 0s, false, 2.95, 4.5},
        {"plugin polled 2 s ago", true, 6, 2s, 0s, true, 0.0, 1.0},
        {"plugin polled 5 s ago", true, 6, 5s, 0s, false, 2.95, 4.5},
        {"plugin of protocol 5", true, 5, 0s, 0s, false, 2.95, 4.5},
        {"plugin starts polling during the wait", true, 6, 0s, 1500ms, true, 1.0, 2.9},
        {"no job store", false, 6, 0s, 0s, false, 0.0, 1.0},
    };
    // The scenarios run side by side on one loop, each with its own bridge.
    asio::io_context io;
    // Each Bridge's lambdas capture its this pointer, so bridges live behind unique_ptr and never
    // move when the vector grows.
    std::vector<std::unique_ptr<Bridge>> bridges;
    // Each offset is heap-held for the same reason: the monitor's clock lambda keeps a raw pointer
    // to it, which must survive emplace_back reallocations.
    std::vector<std::unique_ptr<std::chrono::steady_clock::duration>> offsets;
    std::vector<std::vector<Json>> outputs(std::size(scenarios));
    std::vector<std::vector<std::string>> events(std::size(scenarios));
    for (std::size_t i = 0; i < std::size(scenarios); ++i) {
        // The offset starts at zero, so the monitor's clock matches the real one until the plugin
        // polls.
        auto* offset = offsets.emplace_back(std::make_unique<std::chrono::steady_clock::duration>(0s)).get();
        bridges.push_back(std::make_unique<Bridge>(io, 1 << 20, scenarios[i].job_store,
                                                   [offset] { return std::chrono::steady_clock::now() + *offset; }));
        // Captures i and offset by value and the containers by reference. The containers all
        // outlive io.run(), which returns only after every coroutine has finished.
        asio::co_spawn(io, [&, i, offset]() -> asio::awaitable<void> {
            const Scenario& s = scenarios[i];
            Bridge& bridge = *bridges[i];
            bridge.open();
            // Marks the poll on the monitor and job store at the current clock, then shifts the
            // clock by age. Every later read sees that poll as age old; with age 2s the poll looks
            // 2 s old.
            const auto poll = [&s, &bridge, offset] {
                bridge.monitor.note_studio_plugin_poll();
                bridge.jobs.record_poll(s.poll_protocol);
                *offset = s.age;
            };
            // With no delay the poll runs inside the listener lambda before server.handle is
            // awaited, so the plugin already looks live when the handshake arrives.
            if (s.poll_protocol != 0 && s.delay == 0s) bridge.on_connection = poll;
            if (s.poll_protocol != 0 && s.delay > 0s) {
                // With a delay the poll runs in a detached timer coroutine started when the
                // connection opens. It lands while the server is still waiting to answer the
                // handshake.
                bridge.on_connection = [&io, &s, poll] {
                    asio::co_spawn(io, [&s, poll]() -> asio::awaitable<void> {
                        co_await sleep_for(s.delay);
                        poll();
                    }, asio::detached);
                };
            }
            // The client sends a handshake and waits for one reply. Its first output line holds
            // the reply together with "at", the arrival time in seconds.
            outputs[i] = co_await run_client(bridge.url(), Json::parse(R"([{"handshake": true}, {"recv": 1}])"));
            co_await bridge.listener.close();
            events[i] = event_messages(bridge.monitor);
        }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
    }
    // Drives all six scenarios at once on this thread, so their waits overlap instead of adding up
    // to about twenty seconds.
    io.run();

    for (std::size_t i = 0; i < std::size(scenarios); ++i) {
        const Scenario& s = scenarios[i];
        Bridge& bridge = *bridges[i];
        ASSERT_EQ(outputs[i].size(), 2u) << s.label;
        EXPECT_EQ(outputs[i][0]["message"], message("handshake_ack", s.ready ? ready : not_ready)) << s.label;
        const double at = outputs[i][0]["at"].get<double>();
        EXPECT_GE(at, s.min_at) << s.label;
        EXPECT_LE(at, s.max_at) << s.label;
        EXPECT_EQ(bridge.monitor.snapshot().activity, s.ready ? "Connected" : "Waiting for Roblox Studio") << s.label;
        EXPECT_THAT(events[i], ::testing::Contains("Zelvo Studio connected")) << s.label;
        // The waiting event appears exactly once for a not-ready answer and never for a ready one.
        EXPECT_EQ(std::count(events[i].begin(), events[i].end(), "Waiting for Roblox Studio plugin"), s.ready ? 0 : 1)
            << s.label;
        // The link counts as disconnected once the connection has ended.
        EXPECT_EQ(events[i].back(), "Zelvo Studio disconnected") << s.label;
        EXPECT_FALSE(bridge.monitor.snapshot().dcc_connected) << s.label;
    }
}

// One scripted connection of the fake client.
struct Script {
    // The fake client's steps, serialised and passed on its command line.
    Json steps;
    Json origins = Json::array();
    // Put into the URL as given, so an IPv6 script uses "[::1]".
    std::string host = "127.0.0.1";
};

// What one connection printed, and the monitor right after it ended.
struct Outcome {
    std::vector<Json> lines;
    std::vector<Json> messages;
    // Taken when the client process exits, which may be before the handler has returned.
    BridgeSnapshot snapshot;
};

// Runs the scripts one after another against the bridge's open listener, then closes the listener.
std::vector<Outcome> run_connections(asio::io_context& io, Bridge& bridge, const std::vector<Script>& scripts) {
    // Scripts run strictly one after another: each client must exit before the next starts, so
    // connection state cannot leak between them except through the bridge.
    std::vector<Outcome> outcomes;
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        for (const Script& script : scripts) {
            std::vector<Json> lines = co_await run_client(bridge.url(script.host), script.steps, script.origins);
            std::vector<Json> messages = messages_of(lines);
            outcomes.push_back({std::move(lines), std::move(messages), bridge.monitor.snapshot()});
        }
        // Closing the listener lets io.run() inside run_on_loop return.
        co_await bridge.listener.close();
    });
    return outcomes;
}

TEST(DccServer, PingIsAnsweredAndOtherControlMessagesAreIgnored) {
    asio::io_context io;
    Bridge bridge(io);
    bridge.open();
    // Three of the steps are pings: a control ping, a binary ping followed by stray bytes, and a
    // text ping with a payload. The rest are ignored without any reply, so exactly three pongs
    // come back.
    const Json steps = Json::array({
        {{"ping", true}},
        {{"binary_hex", "7b2274797065223a2270696e67227d" "00ff7b"}},  // {"type":"ping"} then 00 ff {
        {{"text", R"({"type":"file_transfer","payload":{"fileId":"a"}})"}},  // a transfer must be binary
        {{"text", R"({"type":"hello"})"}},
        {{"text", R"({"payload":{}})"}},
        {{"binary_hex", "7b2274797065223a3132337d"}},  // {"type":123}
        {{"text", R"({"type":"ping","payload":{"x":1}})"}},
        {{"recv", 3}},
    });
    const Outcome outcome = run_connections(io, bridge, {{steps}}).front();
    const Json pong = message("pong", Json::object());
    EXPECT_THAT(outcome.messages, ElementsAre(pong, pong, pong));
    // The last line {"open": true} shows the connection was still open when the client finished.
    EXPECT_EQ(outcome.lines.back(), Json({{"open", true}}));
    // No handshake: the link never counted as connected, and nothing failed or was imported.
    EXPECT_THAT(event_messages(bridge.monitor), ::testing::IsEmpty());
    // Only the handler's own return is logged: no ignored message started an import.
    EXPECT_THAT(bridge.log, ElementsAre("handler returned"));
}

TEST(DccServer, ChunksInAnyOrderCompleteTheirFilesAndStartOneImportEach) {
    asio::io_context io;
    Bridge bridge(io);
    bridge.open();
    // The file step splits the 10 bytes into 4-byte chunks, "abcd", "efgh" and "ij", sent as
    // indices 2, 0, 1. Acks follow that sending order, and the import starts only after the last
    // of them.
    const Json steps = Json::array({
        {{"file", {{"data", "abcdefghij"}, {"name", "robot.glb"}, {"type", "glb"}, {"chunk_size", 4},
                   {"file_id", "robot"}, {"order", {2, 0, 1}}}}},
        // Two files at once, then a finished file's id used again.
        chunk_step("a", "a.fbx", ".FBX", 0, 2, "A0"),
        chunk_step("b", "b.obj", "obj", 0, 1, "B0"),
        chunk_step("a", "a.fbx", "fbx", 1, 2, "A1"),
        chunk_step("robot", "robot.zip", "zip", 0, 1, ""),
        {{"recv", 7}},
    });
    const Outcome outcome = run_connections(io, bridge, {{steps}}).front();
    // Each ack echoes the chunk index it answers in fileIndex, not a count of files. Type ".FBX"
    // with a dot and capitals is accepted like "fbx".
    EXPECT_THAT(outcome.messages, ElementsAre(ack("robot", 2), ack("robot", 0), ack("robot", 1), ack("a", 0), ack("b", 0),
                                              ack("a", 1), ack("robot", 0)));
    // Chunk receipt fills progress up to 0.35. The last file, robot.zip, has 1 of 1 chunks, giving
    // 0.35 × 1/1 = 0.35.
    EXPECT_DOUBLE_EQ(outcome.snapshot.progress, 0.35);
    EXPECT_EQ(outcome.snapshot.activity, "Receiving chunks (1/1)");
    EXPECT_EQ(outcome.snapshot.current_file, "robot.zip");
    // b's single chunk completes it before a's second chunk arrives, so b is imported before a.
    // Reusing the id "robot" after its file completed starts a fresh file.
    EXPECT_THAT(bridge.log, ElementsAre("import robot", "import b", "import a", "import robot", "handler returned"));
    // An empty chunk of a one-chunk file still completes it and imports an empty file.
    EXPECT_THAT(bridge.imported, ElementsAre("abcdefghij", "B0", "A0A1", ""));
    const auto events = event_messages(bridge.monitor);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "Receiving robot.glb");
    EXPECT_THAT(events[1], ::testing::MatchesRegex("Transfer received in [0-9]+\\.[0-9]s"));
    // One "Receiving" event per file, not per chunk: a.fbx had two chunks but one event.
    EXPECT_EQ(std::count(events.begin(), events.end(), "Receiving a.fbx"), 1);
}

TEST(DccServer, RepeatedIndexCountsOnceAndPartialFilesEndWithTheirConnection) {
    asio::io_context io;
    Bridge bridge(io);
    bridge.open();
    // Two connections reuse file id "f": the first sends index 1 twice, the second sends indices 0
    // and 2.
    const std::vector<Outcome> outcomes = run_connections(io, bridge, {
        {Json::array({chunk_step("f", "robot.glb", "glb", 1, 3, "xxxx"), chunk_step("f", "robot.glb", "glb", 1, 3, "bb"),
                      {{"recv", 2}}})},
        // A new connection starts the file again: these two chunks do not complete it.
        {Json::array({chunk_step("f", "robot.glb", "glb", 0, 3, "a"), chunk_step("f", "robot.glb", "glb", 2, 3, "c"),
                      {{"recv", 2}}})},
    });
    // A repeated index is still acked.
    EXPECT_THAT(outcomes[0].messages, ElementsAre(ack("f", 1), ack("f", 1)));
    // It counts once: 1 of 3 chunks gives 0.35 × 1/3 ≈ 0.1167.
    EXPECT_NEAR(outcomes[0].snapshot.progress, 0.35 / 3, 1e-12);
    EXPECT_EQ(outcomes[0].snapshot.activity, "Receiving chunks (1/3)");
    EXPECT_THAT(outcomes[1].messages, ElementsAre(ack("f", 0), ack("f", 2)));
    // Only this connection's chunks 0 and 2 count, 2 of 3, so no import starts despite the earlier
    // index 1.
    EXPECT_NEAR(outcomes[1].snapshot.progress, 0.35 * 2 / 3, 1e-12);
    EXPECT_EQ(outcomes[1].snapshot.activity, "Receiving chunks (2/3)");
    EXPECT_THAT(bridge.imported, ::testing::IsEmpty());
    EXPECT_THAT(bridge.log, ElementsAre("handler returned", "handler returned"));
    // The partial files went with their connections, spools and all.
    EXPECT_EQ(testing_support::traces_in(bridge.spool.path()), 0u);
}

TEST(DccServer, EveryFailedMessageIsAnsweredAndTheConnectionGoesOn) {
    // Chunk 0 of 2 leaves a transfer in progress, so each failure is seen resetting progress and
    // activity.
    const Json warm = chunk_step("warm", "warm.glb", "glb", 0, 2, "w");
    // Sends a raw payload object beside the data, so a row can carry headers that chunk_step would
    // always build well formed.
    const auto with_payload = [](Json payload) { return Json{{"chunk", {{"payload", std::move(payload)}, {"data", "abc"}}}}; };
    // A valid header: chunkSize 3 matches the 3 bytes of "abc" that with_payload sends.
    const Json good = {{"fileId", "f"}, {"fileName", "robot.glb"}, {"fileType", "glb"},
                       {"chunkIndex", 0}, {"chunkTotal", 2}, {"chunkSize", 3}};
    const auto changed = [&](const char* key, Json value) {
        Json payload = good;
        payload[key] = std::move(value);
        return with_payload(payload);
    };
    struct Row {
        const char* label;
        std::vector<Json> steps;  // sent after the warm-up chunk
        std::string text;         // empty: the parser's own description
        const char* activity;
    };
    // Rows show the refused cases: chunkIndex 2 with total 2 is out of range, so indices start at
    // 0; 4097 chunks exceeds the cap; chunkSize 4 against 3 data bytes mismatches; and 101 bytes
    // exceeds the limit of 100 this Bridge is built with.
    const Row rows[] = {
        {"no JSON object", {{{"binary_hex", "6e6f206a736f6e"}}}, "Message does not contain a complete JSON object.", "Import Failed"},
        {"header not UTF-8", {{{"binary_hex", "7b2261223a22ff227d0102"}}}, "Message contains invalid JSON.", "Import Failed"},
        {"header not JSON", {{{"binary_hex", "7b613a317d0102"}}}, "Message contains invalid JSON.", "Import Failed"},
        {"text not an object", {{{"text", "[1, 2]"}}}, "Message JSON must be an object.", "Import Failed"},
        {"text not JSON", {{{"text", "{oops"}}}, "", "Import Failed"},
        {"text with byte-order mark", {{{"text", "\xEF\xBB\xBF{}"}}}, "", "Import Failed"},
        {"payload missing", {{{"binary_hex", "7b2274797065223a2266696c655f7472616e73666572227d6162"}}},
         "Expected a file_transfer message.", "Import Failed"},
        {"key missing", {[&] { Json p = good; p.erase("chunkSize"); return with_payload(p); }()},
         "Transfer metadata is incomplete.", "Import Failed"},
        {"bad file id", {changed("fileId", "../f")}, "fileId is invalid.", "Import Failed"},
        {"unsupported type", {changed("fileType", "blend")}, "Unsupported model format: blend", "Import Failed"},
        {"bad index", {changed("chunkIndex", 2)}, "Chunk index or total is invalid.", "Import Failed"},
        {"negative size", {changed("chunkSize", -1)}, "Chunk size is invalid.", "Import Failed"},
        {"too many chunks", {changed("chunkTotal", 4097)}, "Transfer has too many chunks.", "Import Failed"},
        {"size field", {changed("chunkSize", 4)}, "Chunk size does not match metadata.", "Import Failed"},
        {"metadata changed", {with_payload(good), changed("fileName", "other.glb")},
         "Transfer metadata changed between chunks.", "Import Failed"},
        {"over the byte limit", {chunk_step("big", "big.glb", "glb", 0, 1, std::string(101, 'x'))},
         "Transferred model exceeds the configured size limit.", "Import Failed: file size exceeds the limit"},
    };
    // Each row gets a fresh loop and bridge so no transfer state carries between rows.
    for (const Row& row : rows) {
        asio::io_context io;
        Bridge bridge(io, 100);
        bridge.open();
        Json steps = Json::array({warm});
        for (const Json& step : row.steps) steps.push_back(step);
        // Waits for the warm-up ack plus one reply per row step. In "metadata changed" the first
        // step is acked and only the second is refused.
        steps.push_back({{"recv", row.steps.size() + 1}});
        // The connection stays open after the failure.
        steps.push_back({{"ping", true}});
        steps.push_back({{"recv", 1}});
        const Outcome outcome = run_connections(io, bridge, {{steps}}).front();

        // Replies are the acks and error plus the final pong, so the error is always second to
        // last.
        ASSERT_EQ(outcome.messages.size(), row.steps.size() + 2) << row.label << ": " << Json(outcome.lines).dump();
        const Json& error = outcome.messages[outcome.messages.size() - 2];
        const std::string text = error["payload"]["message"].get<std::string>();
        // An empty row text means the parser wrote the message; the check then just reuses it, and
        // the next line requires it non-empty.
        EXPECT_EQ(error, error_reply(row.text.empty() ? text : row.text)) << row.label;
        EXPECT_FALSE(text.empty()) << row.label;
        EXPECT_EQ(outcome.messages.back(), message("pong", Json::object())) << row.label;
        EXPECT_EQ(outcome.snapshot.activity, row.activity) << row.label;
        // Any failure drops progress back to 0 even though the warm-up chunk had advanced it.
        EXPECT_EQ(outcome.snapshot.progress, 0.0) << row.label;
        EXPECT_EQ(event_messages(bridge.monitor).back(), "Transfer error: " + text) << row.label;
    }
}

TEST(DccServer, SizeLimitRefusesOneChunkAndTheTransferGoesOn) {
    asio::io_context io;
    Bridge bridge(io, 100);
    bridge.open();
    // With a limit of 100 bytes: 60 + 50 = 110 exceeds it and only that chunk is refused. 60 + 40
    // = 100 is accepted, so the limit is inclusive.
    const Json steps = Json::array({
        chunk_step("f", "robot.glb", "glb", 0, 2, std::string(60, 'a')),
        chunk_step("f", "robot.glb", "glb", 1, 2, std::string(50, 'b')),
        chunk_step("f", "robot.glb", "glb", 1, 2, std::string(40, 'b')),
        {{"recv", 3}},
    });
    const Outcome outcome = run_connections(io, bridge, {{steps}}).front();
    EXPECT_THAT(outcome.messages,
                ElementsAre(ack("f", 0), error_reply("Transferred model exceeds the configured size limit."), ack("f", 1)));
    // The refused chunk left no data behind; the file is the 60 a's and the 40 b's.
    EXPECT_THAT(bridge.imported, ElementsAre(std::string(60, 'a') + std::string(40, 'b')));
}

TEST(DccServer, ListenerAdmitsByOriginAndClosesOnOversizeMessages) {
    Settings settings;
    const bool ipv6 = testing::ipv6_loopback_available();
    // Uses "localhost" when IPv6 loopback exists, so the bind hosts then include both loopbacks
    // and the later "[::1]" script can connect.
    settings.host = ipv6 ? "localhost" : "0.0.0.0";
    settings.dcc_port = 0;
    settings.max_download_bytes = 1000;
    const WebSocketOptions options = dcc_listener_options(settings);
    // Message limit is the download limit plus 65536 bytes of room: 1000 + 65536 = 66536.
    EXPECT_EQ(options.max_message_bytes, 1000u + 65536u);
    EXPECT_EQ(options.hosts, _dcc_bind_hosts(settings.host));

    asio::io_context io;
    Bridge bridge(io, settings.max_download_bytes);
    bridge.listener.open(options);
    const Json ping = Json::parse(R"([{"ping": true}, {"recv": 1}])");
    // refused holds the HTTP status the client should see; empty means the connection is admitted.
    const struct {
        Json origins;
        // Admitted: no Origin, a loopback origin with a port, and the studio origin in any letter
        // case. Refused with 403: an unrelated origin, the studio host on another port, and an
        // empty origin. Two Origin headers give 400.
        std::optional<int> refused;
    } cases[] = {
        {Json::array(), std::nullopt},
        {Json::array({"http://127.0.0.1:8080"}), std::nullopt},
        {Json::array({"https://Studio.Zelvo.com"}), std::nullopt},
        {Json::array({"https://evil.example"}), 403},
        {Json::array({"https://studio.zelvo.com:8443"}), 403},
        {Json::array({""}), 403},
        {Json::array({"http://localhost", "http://localhost"}), 400},
    };
    std::vector<Script> scripts;
    for (const auto& c : cases) scripts.push_back({ping, c.origins});
    // A message of exactly the limit reaches the handler; one byte more closes the connection.
    scripts.push_back({Json::array({{{"binary_size", 1000 + 65536}}, {{"recv", 1}},
                                    {{"binary_size", 1000 + 65536 + 1}}, {{"recv", 1}}})});
    if (ipv6) scripts.push_back({ping, Json::array(), "[::1]"});
    const std::vector<Outcome> outcomes = run_connections(io, bridge, scripts);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (c.refused) {
            EXPECT_EQ(outcomes[i].lines, (std::vector<Json>{{{"refused", *c.refused}}})) << c.origins;
        } else {
            EXPECT_THAT(outcomes[i].messages, ElementsAre(message("pong", Json::object()))) << c.origins;
            EXPECT_EQ(outcomes[i].lines.back(), Json({{"open", true}})) << c.origins;
        }
    }
    const Outcome& oversize = outcomes[std::size(cases)];
    EXPECT_THAT(oversize.messages, ElementsAre(error_reply("Message does not contain a complete JSON object.")));
    EXPECT_EQ(oversize.lines.back(), Json({{"closed", 1009}}));
    if (ipv6) {
        EXPECT_THAT(outcomes.back().messages, ElementsAre(message("pong", Json::object())));
    }
    // Refused requests never reach the handler.
    EXPECT_EQ(bridge.connections, ipv6 ? 5 : 4);
}

TEST(DccServer, ConnectionEndWaitsForRunningImports) {
    asio::io_context io;
    Bridge bridge(io);
    // Two seconds keeps the import running well after the client has closed.
    bridge.import_delay = 2s;
    bridge.open();
    const Json steps = Json::array({
        {{"handshake", true}},
        {{"recv", 1}},
        chunk_step("f", "robot.glb", "glb", 0, 1, "model"),
        {{"recv", 1}},
        {{"close", true}},
    });
    std::vector<Json> replies;
    std::vector<std::string> log_when_client_left;
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        replies = messages_of(co_await run_client(bridge.url(), steps));
        log_when_client_left = bridge.log;
        while (bridge.log.back() != "handler returned") co_await sleep_for(20ms);
        co_await bridge.listener.close();
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["type"], "handshake_ack");
    EXPECT_EQ(replies[1], ack("f", 0));
    // The client had gone while its handler still waited for the import, and the link stayed connected
    // until the import had finished.
    EXPECT_THAT(log_when_client_left, ElementsAre("import f"));
    // "link connected" after the delay shows the monitor kept the link up while the handler waited
    // for the import. Its send then failed because the client was gone.
    EXPECT_THAT(bridge.log, ElementsAre("import f", "link connected", "import send refused", "import finished",
                                        "handler returned"));
    EXPECT_EQ(event_messages(bridge.monitor).back(), "Zelvo Studio disconnected");
    EXPECT_FALSE(bridge.monitor.snapshot().dcc_connected);
}

// A failure that ends the handler without an error reply still waits for the running imports, which use
// the connection, and clears the link's flag; the failure then reaches the listener.
TEST(DccServer, AnUnexpectedFailureStillWaitsForTheImportsAndClearsTheLink) {
    asio::io_context io;
    Bridge bridge(io);
    bridge.import_delay = 500ms;
    bridge.open();
    // f's import starts and sleeps 500 ms. Then the callback throws for "unstartable", ending the
    // handler without an error reply.
    const Json steps = Json::array({
        {{"handshake", true}},
        {{"recv", 1}},
        chunk_step("f", "robot.glb", "glb", 0, 1, "model"),
        chunk_step("unstartable", "chair.glb", "glb", 0, 1, "model"),
        {{"recv", 3}},
    });
    std::vector<Json> replies;
    bool connected_after = true;
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        replies = messages_of(co_await run_client(bridge.url(), steps));
        while (bridge.log.back().find("handler") == std::string::npos) co_await sleep_for(20ms);
        connected_after = bridge.monitor.snapshot().dcc_connected;
        co_await bridge.listener.close();
    });
    // The import of f went on while the handler waited, on a connection that was still open.
    ASSERT_EQ(replies.size(), 4u);
    // The fourth reply is f's file_transfer_complete: the failing handler waited for the import
    // while the connection was still open, so its send got through.
    EXPECT_EQ(replies[3], message("file_transfer_complete", {{"fileId", "f"}}));
    EXPECT_THAT(bridge.log, ElementsAre("import f", "link connected", "import sent", "import finished",
                                        "handler failed: import could not start"));
    EXPECT_FALSE(connected_after);
}

TEST(DccServer, ListenerCloseWaitsForTheImportsOfOpenConnections) {
    asio::io_context io;
    Bridge bridge(io);
    bridge.import_delay = 500ms;
    bridge.open();
    const std::string steps =
        json_text::to_wire(Json::array({chunk_step("f", "robot.glb", "glb", 0, 1, "model"), {{"recv", 2}}}));
    std::vector<std::string> log_after_close;
    // The client runs on another thread as a plain process, so the loop stays free to serve it
    // while the body closes the listener.
    auto client = std::async(std::launch::async, [&, url = bridge.url()] {
        return testing::run_process(
            {"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/fakes/zelvo_client.py", "script", url, steps});
    });
    run_on_loop(io, [&]() -> asio::awaitable<void> {
        while (bridge.log.empty()) co_await sleep_for(10ms);
        co_await bridge.listener.close();
        log_after_close = bridge.log;
    });
    // close() returned only after the import had ended and the handler had returned.
    EXPECT_THAT(log_after_close, ElementsAre("import f", "link not connected", "import send refused", "import finished",
                                             "handler returned"));
    // get() waits for the client thread to finish. The output shows the chunk was acked and that
    // the client saw a normal close, code 1000.
    const std::string output = client.get().output;
    EXPECT_THAT(output, ::testing::HasSubstr("file_transfer_ack"));
    EXPECT_THAT(output, EndsWith("{\"closed\": 1000}\n"));
}

}  // namespace
}  // namespace zelvo::dcc
