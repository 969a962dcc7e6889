// Checks that a call fails with a BridgeError (or a subtype) of a given message and status.
#pragma once

#include "core/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zelvo::testing {

template <typename Error = BridgeError, typename Call>
void expect_error(Call&& call, const ::testing::Matcher<std::string>& message, int status) {
    try {
        call();
        ADD_FAILURE() << "no error was thrown";
    } catch (const Error& e) {
        EXPECT_THAT(std::string(e.message()), message);
        EXPECT_EQ(e.status_code(), status) << e.message();
    }
}

}  // namespace zelvo::testing
