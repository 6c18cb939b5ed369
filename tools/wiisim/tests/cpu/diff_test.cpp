// Differential tests: random instruction sequences run under
// qemu-ppc-static -cpu 750cl and in the model must leave the same state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "diffgen.h"
#include "test_machine.h"

namespace wiisim::test {
namespace {

struct DiffCase {
    DiffKind kind;
    uint32_t seed;
};

class Differential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Differential, MatchesReference) {
    if (!have_tool("qemu-ppc-static")) GTEST_SKIP() << "qemu-ppc-static not installed";
    unsigned sequences = 250;
    if (const char* n = std::getenv("WIISIM_DIFF_SEQUENCES")) sequences = unsigned(std::atoi(n));
    unsigned length = 12;
    if (const char* n = std::getenv("WIISIM_DIFF_LENGTH")) length = unsigned(std::atoi(n));
    DiffProgram p = make_diff_program(GetParam().seed, sequences, length, GetParam().kind);
    std::string ref;
    int code = -1;
    // The same ELF image goes to the reference and to all three ways of running the model, so one
    // reference output serves them all.
    ASSERT_TRUE(run_qemu_user(p.elf, ref, code));
    ASSERT_EQ(code, 0);
    for (RunWay way : {RunWay::Stepped, RunWay::Interpreted, RunWay::Translated}) {
        SCOPED_TRACE(way_name(way));
        UserRun model = run_user_program(p.elf, 2'000'000'000, way);
        ASSERT_TRUE(model.finished) << model.out.substr(0, 200);
        // The comparison returns an empty string on a match, so a failure prints its description
        // of the difference.
        EXPECT_EQ(compare_diff_outputs(p, ref, model.out), "");
    }
}

std::vector<DiffCase> cases() {
    std::vector<DiffCase> v;
    unsigned seeds = 4;
    if (const char* n = std::getenv("WIISIM_DIFF_SEEDS")) seeds = unsigned(std::atoi(n));
    for (uint32_t s = 1; s <= seeds; ++s) {
        v.push_back({DiffKind::Integer, s});
        // With the default of four seeds this makes integer_1 to integer_4 and float_1001 to
        // float_1004. The offset of 1000 gives the two kinds different random streams for the same
        // s.
        v.push_back({DiffKind::Float, 1000 + s});
    }
    return v;
}

// Kind and seed together keep the test names unique, which the test framework requires.
INSTANTIATE_TEST_SUITE_P(Random, Differential, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::string(info.param.kind == DiffKind::Integer ? "integer_" : "float_") +
           std::to_string(info.param.seed);
});

}  // namespace
}  // namespace wiisim::test
