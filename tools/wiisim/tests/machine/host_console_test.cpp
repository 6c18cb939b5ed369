/*
 * Checks that queued console input is readable at once by default, and that with a gate set each
 * prompt completed in the output releases one line. Output enters through put and released input
 * leaves through peek and pop, so readable drains what is available at that moment.
 */
#include <gtest/gtest.h>

#include "machine/host_console.h"

namespace wiisim {
namespace {

void print(HostConsole& c, const std::string& text) {
    for (char ch : text) c.put(uint8_t(ch));
}

// Reads what the console lets through now.
std::string readable(HostConsole& c) {
    std::string got;
    // A negative peek means nothing is readable now.
    for (int b; (b = c.peek()) >= 0; c.pop()) got.push_back(char(b));
    return got;
}

TEST(HostConsole, QueuedInputIsReadableAtOnce) {
    auto c = HostConsole::open_stdio(-1);
    c->queue_input({'a', '\n', 'b', '\n'});
    EXPECT_EQ(readable(*c), "a\nb\n");
}

TEST(HostConsole, GatedInputWaitsForThePromptLineByLine) {
    auto c = HostConsole::open_stdio(-1);
    c->queue_input({'l', 's', '\n', 'x', '\n'});
    c->gate_input("# ");
    EXPECT_EQ(readable(*c), "");
    print(*c, "boot log #");
    EXPECT_EQ(readable(*c), "");
    print(*c, " ");  // the prompt split over two writes
    EXPECT_EQ(readable(*c), "ls\n");
    print(*c, "ls\r\nbin\r\n");
    EXPECT_EQ(readable(*c), "");
    print(*c, "# ");
    EXPECT_EQ(readable(*c), "x\n");
    print(*c, "# ");
    EXPECT_EQ(readable(*c), "");
    c->flush();
}

}  // namespace
}  // namespace wiisim
