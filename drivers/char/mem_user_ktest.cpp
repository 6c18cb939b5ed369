// The memory devices and getrandom as a user program sees them: the flag
// checks and the unseeded answers of getrandom, then null, zero, full,
// physical memory and the kernel log through open, read, write and lseek.
#include <asm/mmu.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../../tests/ktest/user_program.h"
#include "random_internal.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// getrandom(buf, 16, flags) for flags 6, 8, 4 and 1 into words 0-3.
#define GETRANDOM(flags, slot) \
    "  addi 3, 31, 2048\n  li 4, 16\n  li 5, " #flags "\n  li 0, 359\n  sc\n  stw 3, " #slot "(31)\n"
// fd (r20) = open(path at offset, flags)
#define OPEN(offset, flags) "  addi 3, 31, " #offset "\n  li 4, " #flags "\n  li 0, 5\n  sc\n  mr 20, 3\n"
#define CALL3(nr, r4, r5, slot) \
    "  mr 3, 20\n  " r4 "\n  " r5 "\n  li 0, " #nr "\n  sc\n  stw 3, " #slot "(31)\n"
#define CLOSE "  mr 3, 20\n  li 0, 6\n  sc\n"

USER_PROG(prog_mem_devices,
          GETRANDOM(6, 0) GETRANDOM(8, 4) GETRANDOM(4, 8) GETRANDOM(1, 12)
          OPEN(512, 2) "  stw 3, 16(31)\n"
          CALL3(4, "addi 4, 31, 2048", "li 5, 100", 20)
          CALL3(3, "addi 4, 31, 2048", "li 5, 100", 24) CLOSE
          OPEN(544, 0) CALL3(3, "addi 4, 31, 2048", "li 5, 1000", 28) CLOSE
          OPEN(576, 2) CALL3(4, "addi 4, 31, 2048", "li 5, 10", 32) CLOSE
          OPEN(608, 0) "  stw 3, 36(31)\n"
          CALL3(19, "lwz 4, 40(31)", "li 5, 0", 60)
          CALL3(3, "addi 4, 31, 3072", "li 5, 32", 44) CLOSE
          OPEN(640, 0x802)
          CALL3(19, "li 4, 0", "li 5, 2", 64)
          CALL3(4, "addi 4, 31, 672", "lwz 5, 48(31)", 52)
          CALL3(3, "addi 4, 31, 3200", "li 5, 512", 56) CLOSE
          "  trap\n");

// Private and shared mappings of zero: they read as zeros and take stores.
USER_PROG(prog_zero_maps,
          OPEN(544, 2)
          "  li 3, 0\n  li 4, 8192\n  li 5, 3\n  li 6, 2\n  mr 7, 20\n  li 8, 0\n  li 0, 90\n  sc\n"
          "  stw 3, 0(31)\n  mr 21, 3\n"
          "  lwz 9, 4096(21)\n  stw 9, 4(31)\n  li 9, 0x1234\n  stw 9, 4096(21)\n  lwz 9, 4096(21)\n  stw 9, 8(31)\n"
          "  li 3, 0\n  li 4, 4096\n  li 5, 3\n  li 6, 1\n  mr 7, 20\n  li 8, 0\n  li 0, 90\n  sc\n"
          "  stw 3, 12(31)\n  mr 22, 3\n"
          "  lwz 9, 0(22)\n  stw 9, 16(31)\n  li 9, 0x77\n  stw 9, 0(22)\n  lwz 9, 0(22)\n  stw 9, 20(31)\n"
          CLOSE "  trap\n");

namespace {
const char marker[32] = "physical memory seen from user";
const char kmsg_text[] = "<3>ktest user kmsg\n";
const struct { const char* path; unsigned minor; unsigned offset; } nodes[] = {
    {"/ktu_null", 3, 512}, {"/ktu_zero", 5, 544}, {"/ktu_full", 7, 576}, {"/ktu_mem", 1, 608}, {"/ktu_kmsg", 11, 640},
};
}  // namespace

KTEST(mem_user, getrandom_and_memory_devices) {
    u32* d = ktest_user::data();
    char* page = (char*)d;
    memset(d, 0, 4096);
    for (auto& n : nodes) {
        init_unlink(n.path);
        KT_ASSERT(init_mknod(n.path, S_IFCHR | 0600, (1u << 20) | n.minor) == 0);
        strcpy(page + n.offset, n.path);
    }
    memset(page + 2048, 0x55, 1000);
    d[10] = (u32)__pa(marker);
    strcpy(page + 672, kmsg_text);
    d[12] = sizeof(kmsg_text) - 1;
    random_test_reset();
    random_test_no_jitter = true;
    ktest_user::run(prog_mem_devices, prog_mem_devices_end);
    random_test_no_jitter = false;
    entropy_credit(256);
    for (auto& n : nodes) init_unlink(n.path);

    KT_CHECK_EQ(d[0], (u32)EINVAL);  // random and insecure together
    KT_CHECK_EQ(d[1], (u32)EINVAL);  // an unknown flag
    KT_CHECK_EQ(d[2], 16u);          // insecure: data before seeding
    KT_CHECK_EQ(d[3], (u32)EAGAIN);  // non-blocking before seeding
    KT_CHECK((s32)d[4] >= 0);
    KT_CHECK_EQ(d[5], 100u);
    KT_CHECK_EQ(d[6], 0u);
    KT_CHECK_EQ(d[7], 1000u);
    bool zeros = true;
    for (int k = 0; k < 1000; k++) zeros &= page[2048 + k] == 0;
    KT_CHECK(zeros);
    KT_CHECK_EQ(d[8], (u32)ENOSPC);
    KT_CHECK((s32)d[9] >= 0);
    KT_CHECK_EQ(d[15], d[10]);
    KT_CHECK_EQ(d[11], 32u);
    KT_CHECK(!memcmp(page + 3072, marker, sizeof(marker)));
    KT_CHECK_EQ(d[16], 0u);
    KT_CHECK_EQ(d[13], sizeof(kmsg_text) - 1);
    KT_CHECK((s32)d[14] > 0);
    page[3200 + 511] = 0;
    KT_CHECK(!strncmp(page + 3200, "11,", 3));
    KT_CHECK(strstr(page + 3200, ";ktest user kmsg\n") != nullptr);
}

KTEST(mem_user, zero_mappings) {
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    init_unlink("/ktu_zero");
    KT_ASSERT(init_mknod("/ktu_zero", S_IFCHR | 0600, (1u << 20) | 5) == 0);
    char* data = (char*)ktest_user::kData;
    KT_ASSERT(copy_to_user(as_user_ptr(data + 544), "/ktu_zero", 10) == 0);
    ktest_user::run_in_address_space(prog_zero_maps, prog_zero_maps_end);
    init_unlink("/ktu_zero");
    u32 d[6];
    KT_ASSERT(copy_from_user(d, as_user_ptr(data), sizeof(d)) == 0);
    KT_CHECK(d[0] >= 0x10000u);  // a private mapping, not an error
    KT_CHECK_EQ(d[1], 0u);
    KT_CHECK_EQ(d[2], 0x1234u);
    KT_CHECK(d[3] >= 0x10000u);  // a shared one
    KT_CHECK_EQ(d[4], 0u);
    KT_CHECK_EQ(d[5], 0x77u);
}
