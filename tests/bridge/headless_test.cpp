#include "bridge/headless.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo {
namespace {

TEST(EventEcho, PrintsEachEntryOnceAlsoWhenTheLogDropsItsOldest) {
    using Log = std::vector<std::string>;
    const auto numbered = [](int from, int to) {
        Log log;
        for (int i = from; i <= to; ++i) log.push_back("10:00:00  event " + std::to_string(i));
        return log;
    };
    const struct {
        Log previous;
        Log current;
        std::size_t first_new;
    } cases[] = {
        {{}, {}, 0},
        {{}, {"a", "b"}, 0},
        {{"a", "b"}, {"a", "b"}, 2},
        {{"a", "b"}, {"a", "b", "c"}, 2},
        {{"a", "a"}, {"a", "a", "a"}, 2},               // repeated texts are told apart by their count
        {numbered(1, 100), numbered(3, 102), 98},       // the log is full: its two oldest went
        {numbered(1, 100), numbered(1, 100), 100},
        {{"a", "b"}, {"c"}, 0},                         // more new entries than the log keeps
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::_first_new_event(c.previous, c.current), c.first_new)
            << c.previous.size() << " seen, " << c.current.size() << " now";
    }
}

}  // namespace
}  // namespace zelvo
