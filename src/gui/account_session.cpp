/*
 * Keeps all mutable sign-in data in one shared State that the detached poll and action threads
 * capture by shared_ptr, so it stays alive after the session object goes. The fields are guarded
 * by the mutex, while busy and closing are atomics read without it. poll() replaces the fields
 * only when the request returns an answer whose body reads as a JSON object.
 */
#include "gui/account_session.hpp"

#include "platform/desktop_process.hpp"

#include <thread>

namespace zelvo::gui {

AccountSession::AccountSession(std::shared_ptr<LocalApiClient> api) : state_(std::make_shared<State>()) {
    state_->api = std::move(api);
}

AccountFields AccountSession::fields() const {
    const std::lock_guard lock(state_->mutex);
    return state_->fields;
}

bool AccountSession::busy() const { return state_->busy; }

void AccountSession::State::poll() {
    const auto answer = api->send("GET", "/status");
    if (!answer) return;
    auto read = account_fields_from_status(answer->body);
    if (!read) return;
    // The lock covers only the assignment; the slow request and the parse run unlocked.
    const std::lock_guard lock(mutex);
    fields = std::move(*read);
}

void AccountSession::poll_status() { state_->poll(); }

void AccountSession::start_polling(std::chrono::milliseconds interval) {
    // The threads share the state, so they may outlive the window.
    std::thread([state = state_, interval] {
        platform::set_current_thread_name("OAuth status poll");
        while (!state->closing) {
            if (!state->busy) state->poll();
            std::this_thread::sleep_for(interval);
        }
    }).detach();
}

bool AccountSession::press_button() {
    // exchange tests and sets in one step, so two quick presses start only one worker.
    if (state_->busy.exchange(true)) return false;
    // The direction is fixed from the fields at press time; a poll arriving later does not change
    // it.
    const bool sign_out = fields().signed_in;
    std::thread([state = state_, sign_out] {
        platform::set_current_thread_name("Account action");
        if (sign_out) {
            state->api->send("POST", "/oauth/logout", ACCOUNT_ACTION_TIMEOUT);
        } else {
            state->api->send("GET", "/oauth/login", ACCOUNT_ACTION_TIMEOUT);
        }
        state->poll();
        // busy is cleared only after the final poll, so the bar leaves its busy look showing
        // fields fetched after the action.
        state->busy = false;
    }).detach();
    return true;
}

void AccountSession::close() { state_->closing = true; }

}  // namespace zelvo::gui
