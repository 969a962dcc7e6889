// The sign-in state as the window sees it: the status poll thread, the account fields it fills and the
// one account worker that signs in or out, all talking to the window's own local API.
#pragma once

#include "gui/account_state.hpp"
#include "gui/local_api.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace zelvo::gui {

inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{1000};
inline constexpr std::chrono::milliseconds ACCOUNT_ACTION_TIMEOUT{15'000};

class AccountSession {
public:
    explicit AccountSession(std::shared_ptr<LocalApiClient> api);

    // A consistent copy of the fields, and whether an action runs; any thread.
    AccountFields fields() const;
    bool busy() const;

    // One GET /status; a failed request or a body that is not a JSON object changes nothing.
    void poll_status();

    // Starts the "OAuth status poll" thread: while not closed, polls unless an action runs, then sleeps.
    // The thread is not joined: it ends within one interval of close(), or with the process.
    void start_polling(std::chrono::milliseconds interval = STATUS_POLL_INTERVAL);

    // The account button: ignored (false) while an action runs; otherwise marks busy and starts a worker
    // that signs out when signed in, else signs in, then polls once and clears busy.
    bool press_button();

    // Stops the poll loop after its current sleep.
    void close();

private:
    struct State {
        std::shared_ptr<LocalApiClient> api;
        mutable std::mutex mutex;
        AccountFields fields;
        std::atomic<bool> busy{false};
        std::atomic<bool> closing{false};
        void poll();
    };
    std::shared_ptr<State> state_;
};

}  // namespace zelvo::gui
