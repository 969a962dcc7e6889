// A LocalApiClient whose answers the test sets, recording every request.
#pragma once

#include "gui/local_api.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::gui {

class FakeLocalApi : public LocalApiClient {
public:
    // send is overridden, so this base address is never contacted.
    FakeLocalApi() : LocalApiClient("http://127.0.0.1:1") {}

    std::optional<LocalAnswer> send(std::string_view method, std::string_view path,
                                    std::chrono::milliseconds) override {
        // The request is recorded and announced before any wait, so wait_for sees an action even
        // while it is held.
        std::unique_lock lock(mutex_);
        requests_.push_back(std::string(method) + " " + std::string(path));
        changed_.notify_all();
        if (path != "/status") {
            // The wait releases mutex_, so hold_actions(false) can run and wake this thread;
            // status requests never wait.
            changed_.wait(lock, [&] { return !hold_actions_; });
        }
        // Only /status gets the answer the test set; every other request gets no answer.
        return path == "/status" ? status_ : std::nullopt;
    }

    void set_status(std::optional<LocalAnswer> answer) {
        const std::lock_guard lock(mutex_);
        status_ = std::move(answer);
    }
    // While held, sign-in and sign-out requests wait.
    void hold_actions(bool hold) {
        const std::lock_guard lock(mutex_);
        hold_actions_ = hold;
        changed_.notify_all();
    }
    std::vector<std::string> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `request` has been sent `count` times.
    bool wait_for(const std::string& request, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request)) >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<LocalAnswer> status_;
    bool hold_actions_ = false;
    std::vector<std::string> requests_;
};

}  // namespace zelvo::gui
