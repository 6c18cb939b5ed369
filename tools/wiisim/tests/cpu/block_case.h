// Programs run through the block dispatcher (interpreted and translated)
// and one instruction at a time, in the same slices of time, compared
// after every slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_machine.h"

namespace wiisim::test {

struct BlockCase {
    const char* name;
    const char* code;              // starts at 0x3000, supervisor, translation off
    std::vector<uint64_t> slices;  // run lengths in cycles, repeated until the program stops
    bool external = false;         // external interrupt asserted from the start
    int r9 = -1;                   // expected r9 at the end (-1: no expectation)
    // Called after each slice (as a device or the debugger acts between
    // the processor's runs), or nullptr.
    void (*between)(TestMachine& m, size_t slice) = nullptr;
};

// What a run showed after each slice, and the memory at its end.
struct Outcome {
    std::vector<StopReason> why;
    std::vector<uint64_t> now, insns;
    std::vector<std::vector<uint32_t>> regs;
    std::vector<uint32_t> mem;
};

// The general registers, then PC, MSR, CR, LR, CTR, XER, SRR0 and SRR1.
std::vector<uint32_t> registers(TestMachine& m);

// Runs the case stepped, then interpreted and translated, and checks that
// each slice ends with the same stop reason, time, instruction count and
// registers, and the program with the same memory at 0x3000-0x5fff.
void expect_same_as_stepped(const BlockCase& c);

}  // namespace wiisim::test
