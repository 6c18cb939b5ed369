// Generator of random user-level instruction sequences for the differential
// tests: each sequence starts from random architected state, runs a few
// random instructions and dumps every user register into a record.  The
// program writes all records to descriptor 1 and exits, so the same ELF runs
// under qemu-ppc-static and in the model.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wiisim::test {

struct DiffProgram {
    std::vector<uint8_t> elf;
    // Words of each sequence's random part, for failure reports.
    std::vector<std::vector<uint32_t>> sequences;
    size_t record_bytes = 0;
};

enum class DiffKind { Integer, Float };

DiffProgram make_diff_program(uint32_t seed, unsigned sequences, unsigned length, DiffKind kind);

// Compares two outputs; returns "" when equal, else a report of the first
// difference (sequence, register, both values, the sequence's words).
std::string compare_diff_outputs(const DiffProgram& p, const std::string& reference, const std::string& model);

}  // namespace wiisim::test
