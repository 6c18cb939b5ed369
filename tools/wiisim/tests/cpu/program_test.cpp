// A freestanding program built with the project's toolchain runs to its
// end in the model and prints what it prints under qemu-ppc-static.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_machine.h"

namespace wiisim::test {
namespace {

TEST(GuestProgram, RunsToItsEndLikeTheReference) {
    std::string elf = temp_path("guest.elf");
    std::string cmd = std::string("clang --target=powerpc-unknown-elf -mcpu=750 -O2 -ffreestanding -nostdlib "
                                  "-fno-builtin -c ") + WIISIM_TEST_DIR "/guest_program.c -o " + elf +
                      ".o && ld.lld -Ttext=0x10000000 -e _start " + elf + ".o -o " + elf;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto bytes = read_file(elf);
    std::remove(elf.c_str());
    std::remove((elf + ".o").c_str());

    UserRun model = run_user_program(bytes);
    ASSERT_TRUE(model.finished) << model.out;
    EXPECT_EQ(model.exit_code, 42);
    EXPECT_EQ(model.out.rfind("hello from the model\ncbf43926 ", 0), 0u) << model.out;
    // The same output and exit through the block dispatcher and translated code.
    for (RunWay way : {RunWay::Interpreted, RunWay::Translated}) {
        UserRun other = run_user_program(bytes, 2'000'000'000, way);
        EXPECT_TRUE(other.finished) << way_name(way) << ": " << other.out;
        EXPECT_EQ(other.exit_code, 42) << way_name(way);
        EXPECT_EQ(other.out, model.out) << way_name(way);
    }
    if (!have_tool("qemu-ppc-static")) GTEST_SKIP() << "qemu-ppc-static not installed";
    std::string ref;
    int code = -1;
    ASSERT_TRUE(run_qemu_user(bytes, ref, code));
    EXPECT_EQ(code, 42);
    EXPECT_EQ(model.out, ref);
}

}  // namespace
}  // namespace wiisim::test
