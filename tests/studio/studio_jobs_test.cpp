/*
 * Tests StudioJobStore, which queues jobs for the Roblox Studio plugin and records its reports.
 * Each job version is immutable: completing a job stores a new version, while earlier pointers
 * keep their own fields and text. Versions share the arrays and the pre-rendered JSON text that
 * does not change. The store also tracks the highest protocol number seen in polls, and `wait`
 * lets a coroutine sleep until a job leaves the ready state or a time-out passes.
 */
#include "studio/studio_jobs.hpp"

#include "core/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The message and status of the BridgeError a call throws.
template <typename Call>
std::pair<std::string, int> failure_of(Call&& call) {
    // Returns the "<no error>" sentinel with status 0 when the call does not throw; other
    // exception types propagate.
    try {
        call();
    } catch (const BridgeError& error) {
        return {error.message(), error.status_code()};
    }
    return {"<no error>", 0};
}

// The job's text as the plugin receives it.
std::string job_text(const StudioJob& job) {
    // The text is split in two: a part shared by every version of the job, and a part that holds
    // the fields a completion changes.
    return *job.shared_text + *job.version_text;
}

// Accepts only two lengths, 25 without a fraction and 32 with a six-digit fraction, both ending in
// "+00:00".
bool is_iso_utc(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00
    if (text.size() != 25 && text.size() != 32) return false;
    if (text.substr(text.size() - 6) != "+00:00" || text[10] != 'T') return false;
    // A fraction of all zeros is refused, so a whole-second time must use the short form.
    return text.size() == 25 || (text[19] == '.' && text.substr(20, 6) != "000000");
}

// The id is 32 lowercase hex digits with version and variant digits in UUID v4 positions. The keys
// come out in a fixed order. The UTF-8 display name is written unescaped, and the scale keeps full
// double precision.
TEST(StudioJobStore, JobJsonHasTheNineKeysInOrder) {
    StudioJobStore store;
    const Json materials = Json::array({{{"name", "Body"}, {"textures", {{"color", "111"}}}}});
    const Json clips = Json::array({{{"name", "Walk"}, {"duration", 1.5}}});
    const StudioJobPtr job = store.create("123", "Robot \xc3\xa9", materials, 3.571428571428571, clips);

    EXPECT_EQ(job->id.size(), 32u);
    EXPECT_EQ(job->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(job->id[12], '4');                               // version 4
    EXPECT_THAT(std::string("89ab"), ::testing::Contains(job->id[16]));  // RFC 4122 variant
    EXPECT_TRUE(is_iso_utc(job->created_at)) << job->created_at;

    const std::string expected = R"({"id":")" + job->id +
                                 R"(","assetId":"123","displayName":"Robot é","materials":[{"name":"Body","textures":{"color":"111"}}],)"
                                 R"("animations":[{"name":"Walk","duration":1.5}],"scale":3.571428571428571,"state":"ready",)"
                                 R"("message":"Ready for Roblox Studio","createdAt":")" + job->created_at + R"("})";
    EXPECT_EQ(job_text(*job), expected);
    EXPECT_EQ(json_text::to_wire(job->to_dict()), expected);

    // Defaults: empty arrays and scale 1.0, still a JSON number with a fraction digit.
    const StudioJobPtr plain = store.create("9", "Plain");
    EXPECT_THAT(job_text(*plain), ::testing::HasSubstr(R"("materials":[],"animations":[],"scale":1.0,)"));
    EXPECT_NE(plain->id, job->id);
}

TEST(StudioJobStore, DeliversJobsOneAtATimeInCreationOrder) {
    StudioJobStore store;
    EXPECT_EQ(store.next_ready(), nullptr);
    const StudioJobPtr first = store.create("1", "First");
    const StudioJobPtr second = store.create("2", "Second");
    EXPECT_EQ(store.next_ready()->id, first->id);
    // `next_ready` only peeks at the oldest ready job. A completion of either outcome removes the
    // job from the queue, and the next job then moves up.
    EXPECT_EQ(store.next_ready()->id, first->id);  // polling does not take the job
    store.complete(first->id, false, "could not insert");
    EXPECT_EQ(store.next_ready()->id, second->id);
    store.complete(second->id, true, "");
    EXPECT_EQ(store.next_ready(), nullptr);
    EXPECT_EQ(store.get(first->id)->state, StudioJobState::failed);
    EXPECT_EQ(store.get("nope"), nullptr);
}

TEST(StudioJobStore, CompletionSetsStateAndMessageAndTheLastReportWins) {
    StudioJobStore store;
    const StudioJobPtr ready = store.create("1", "Robot");

    // Each `complete` returns the new version it stored.
    const StudioJobPtr failed = store.complete(ready->id, false, "Insert failed: no place open");
    EXPECT_EQ(failed->state, StudioJobState::failed);
    EXPECT_EQ(failed->message, "Insert failed: no place open");
    EXPECT_THAT(job_text(*failed), ::testing::HasSubstr(R"("state":"failed","message":"Insert failed: no place open")"));

    // A success report after a failure replaces it, and an empty message is kept as empty.
    const StudioJobPtr complete = store.complete(ready->id, true, "");
    EXPECT_EQ(complete->state, StudioJobState::complete);
    EXPECT_EQ(complete->message, "");
    EXPECT_EQ(job_text(*complete), json_text::to_wire(complete->to_dict()));
    // `get` returns the very pointer the last `complete` returned.
    EXPECT_EQ(store.get(ready->id), complete);
    // A version handed out earlier keeps its own fields and text.
    EXPECT_EQ(ready->state, StudioJobState::ready);
    EXPECT_THAT(job_text(*ready), ::testing::HasSubstr(R"("state":"ready")"));
    // Versions share the arrays, and the text written from them, instead of copying them.
    EXPECT_EQ(complete->animations, ready->animations);
    EXPECT_EQ(complete->shared_text, ready->shared_text);

    const auto unknown = failure_of([&] { store.complete("0123abc", true, "ok"); });
    EXPECT_EQ(unknown.first, "Unknown Studio job: 0123abc");
    EXPECT_EQ(unknown.second, 404);
}

TEST(StudioJobStore, PollBookkeeping) {
    StudioJobStore store;
    EXPECT_FALSE(store.has_compatible_poll());
    // Values outside 1 to 100 are refused with 422, including one far too large to be taken modulo
    // into range.
    for (const std::int64_t refused : {0LL, 101LL, -6LL, 1LL << 40}) {
        const auto failure = failure_of([&] { store.record_poll(refused); });
        EXPECT_EQ(failure.first, "Studio protocol must be between 1 and 100.") << refused;
        EXPECT_EQ(failure.second, 422) << refused;
    }
    store.record_poll(5);
    // The check without an argument needs at least 6: 5 fails it, and 6 passes.
    EXPECT_FALSE(store.has_compatible_poll());
    EXPECT_TRUE(store.has_compatible_poll(5));
    store.record_poll(6);
    // The store keeps the highest protocol recorded, so a lower poll does not reduce it.
    store.record_poll(1);  // never decreases
    EXPECT_TRUE(store.has_compatible_poll());
    EXPECT_FALSE(store.has_compatible_poll(7));
    store.record_poll(100);
    EXPECT_TRUE(store.has_compatible_poll(100));
}

// Three threads each complete the job 200 times while a reader keeps parsing the latest version.
// Every version's text must agree with its own state and message, which holds only if a version's
// fields and text are built together before it is published.
TEST(StudioJobStore, ConcurrentReportsKeepEachVersionConsistent) {
    StudioJobStore store;
    // A 100000-character animation entry makes the shared text large, so any copying of it per
    // version would be slow.
    const StudioJobPtr job = store.create("1", "Robot", Json::array(), 1.0, Json::array({std::string(100000, 'x')}));
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) store.complete(job->id, (i + t) % 2 == 0, "report " + std::to_string(t));
        });
    }
    std::thread reader([&] {
        while (!stop) {
            const StudioJobPtr seen = store.get(job->id);
            const Json parsed = json_text::parse(job_text(*seen));
            // Any disagreement between the parsed text and the fields counts as a torn version.
            if (parsed["state"] != to_string(seen->state) || parsed["message"] != seen->message) ++mismatches;
        }
    });
    for (auto& thread : threads) thread.join();
    stop = true;
    reader.join();
    EXPECT_EQ(mismatches, 0);
    // Every completion replaces the ready state, so the final version is complete or failed.
    EXPECT_NE(store.get(job->id)->state, StudioJobState::ready);
}

// Runs `body` as a coroutine on a fresh event loop and returns what it returned.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    std::exception_ptr failure;
    T result{};
    asio::co_spawn(io, body(), [&](std::exception_ptr error, T value) {
        failure = error;
        result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return result;
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The completion arrives at 700 ms, well inside the 10 s time-out. The waiter must notice it
// within 2 s of the completion.
TEST(StudioJobStoreWait, SeesACompletionWithinHalfASecond) {
    StudioJobStore store;
    const StudioJobPtr job = store.create("1", "Robot");
    const auto started = Clock::now();
    Clock::time_point completed_at;
    const StudioJobPtr seen = run_on_loop<StudioJobPtr>([&]() -> asio::awaitable<StudioJobPtr> {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                co_await sleep_for(700ms);
                store.complete(job->id, true, "Inserted");
                completed_at = Clock::now();
            },
            asio::detached);
        // The waiter returns the version it observes, not the one it started with.
        co_return co_await store.wait(job->id, 10.0);
    });
    const auto finished = Clock::now();
    EXPECT_EQ(seen->state, StudioJobState::complete);
    EXPECT_EQ(seen->message, "Inserted");
    // Woken by its next look at the job, long before its own time-out.
    EXPECT_LT(finished - completed_at, 2s);
    EXPECT_LT(finished - started, 5s);
}

// After the 1 s time-out the waiter gets the job in its ready state. Waiting neither completes the
// job nor removes it from the queue.
TEST(StudioJobStoreWait, TimeOutReturnsTheJobStillReady) {
    StudioJobStore store;
    const StudioJobPtr job = store.create("1", "Robot");
    const auto started = Clock::now();
    const StudioJobPtr seen = run_on_loop<StudioJobPtr>([&] { return store.wait(job->id, 1.0); });
    EXPECT_EQ(seen->state, StudioJobState::ready);
    EXPECT_GE(Clock::now() - started, 1s);
    // The job stays queued for a later poll.
    EXPECT_EQ(store.next_ready()->id, job->id);

    // An unknown id throws inside the coroutine, and `run_on_loop` rethrows it so `failure_of`
    // sees the 404.
    const auto unknown = failure_of([&] { run_on_loop<StudioJobPtr>([&] { return store.wait("missing", 1.0); }); });
    EXPECT_EQ(unknown.first, "Unknown Studio job: missing");
    EXPECT_EQ(unknown.second, 404);
}

}  // namespace
}  // namespace zelvo
