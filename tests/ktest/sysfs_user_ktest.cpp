// Sysfs attributes from user mode through a mounted /sys: open refused
// for writing a read-only attribute, reads in pieces ending at the page
// limit, show and store errors as the caller sees them, and poll telling
// about a change until the file is read again.
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// A system call whose error comes back negative in r3.
#define SC "  sc\n  bns 1f\n  neg 3, 3\n1:\n"

// Paths: 192 nosuch, 256 rw, 320 ro, 384 poke, 448 big, 640 fail; buffers
// at 512 and 704 (64 bytes) and 1024 (100 bytes); the poll record at 128.
USER_PROG(prog_sysfs_files,
          "  addi 3, 31, 320\n  li 4, 1\n  li 5, 0\n  li 0, 5\n" SC "  stw 3, 0(31)\n"
          "  addi 3, 31, 320\n  li 4, 0\n  li 5, 0\n  li 0, 5\n" SC "  stw 3, 4(31)\n  mr 20, 3\n"
          "  mr 3, 20\n  addi 4, 31, 704\n  li 5, 64\n  li 0, 3\n" SC "  stw 3, 8(31)\n"
          "  mr 3, 20\n  addi 4, 31, 512\n  li 5, 1\n  li 0, 4\n" SC "  stw 3, 16(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 448\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 20, 3\n  li 21, 0\n"
          "2: mr 3, 20\n  addi 4, 31, 1024\n  li 5, 100\n  li 0, 3\n" SC
          "  cmpwi 3, 0\n  ble 3f\n  add 21, 21, 3\n  b 2b\n"
          "3: stw 21, 12(31)\n  mr 3, 20\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 22, 3\n"
          "  mr 3, 22\n  addi 4, 31, 512\n  li 5, 64\n  li 0, 3\n  sc\n"
          "  stw 22, 128(31)\n  li 9, 3\n  sth 9, 132(31)\n  li 9, 0\n  sth 9, 134(31)\n"
          "  addi 3, 31, 128\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  lhz 9, 134(31)\n  stw 9, 20(31)\n"
          "  addi 3, 31, 384\n  li 4, 1\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  mr 3, 23\n  addi 4, 31, 508\n  li 5, 1\n  li 0, 4\n" SC "  stw 3, 24(31)\n"
          "  mr 3, 23\n  li 0, 6\n  sc\n"
          "  li 9, 0\n  sth 9, 134(31)\n"
          "  addi 3, 31, 128\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  lhz 9, 134(31)\n  stw 9, 28(31)\n"
          "  mr 3, 22\n  li 4, 0\n  li 5, 0\n  li 0, 19\n" SC "  stw 3, 32(31)\n"
          "  mr 3, 22\n  addi 4, 31, 512\n  li 5, 64\n  li 0, 3\n" SC "  stw 3, 36(31)\n"
          "  li 9, 0\n  sth 9, 134(31)\n"
          "  addi 3, 31, 128\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  lhz 9, 134(31)\n  stw 9, 40(31)\n"
          "  mr 3, 22\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 192\n  li 4, 0\n  li 5, 0\n  li 0, 5\n" SC "  stw 3, 44(31)\n"
          "  addi 3, 31, 640\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 20, 3\n"
          "  mr 3, 20\n  addi 4, 31, 512\n  li 5, 64\n  li 0, 3\n" SC "  stw 3, 48(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 256\n  li 4, 1\n  li 5, 0\n  li 0, 5\n  sc\n  mr 20, 3\n"
          "  mr 3, 20\n  addi 4, 31, 1024\n  li 5, 100\n  li 0, 4\n" SC "  stw 3, 52(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  trap\n");

namespace {

ssize_t store_poke(kobject* k, kobj_attribute*, const char*, size_t n) {
    sysfs_notify(k, nullptr, "rw");
    return (ssize_t)n;
}
kobj_attribute attr_poke = {{"poke", 0200}, nullptr, store_poke};

}  // namespace

KTEST(sysfs_user, attributes_through_system_calls) {
    KT_ASSERT(ktest_mount_sysfs());
    kobject* k = ktest_sysfs_object("ktest_user");
    KT_ASSERT(k);
    KT_ASSERT(sysfs_create_file(k, &attr_poke.attr) == 0);
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    char* page = (char*)d;
    static const struct {
        unsigned at;
        const char* path;
    } paths[] = {{192, "/sys/ktest_user/nosuch"}, {256, "/sys/ktest_user/rw"},  {320, "/sys/ktest_user/ro"},
                 {384, "/sys/ktest_user/poke"},   {448, "/sys/ktest_user/big"}, {640, "/sys/ktest_user/fail"}};
    for (auto& p : paths) strcpy(page + p.at, p.path);
    page[508] = '1';
    ktest_user::run(prog_sysfs_files, prog_sysfs_files_end);
    KT_CHECK_EQ((int)d[0], -EACCES);  // write-open of a read-only attribute
    KT_CHECK((int)d[1] >= 0);
    KT_CHECK_EQ((int)d[2], 6);
    KT_CHECK(!memcmp(page + 704, "hello\n", 6));
    KT_CHECK_EQ(d[3], 4095u);         // the value ends at the page
    KT_CHECK_EQ((int)d[4], -EBADF);
    KT_CHECK_EQ(d[5], 0x1u);          // POLLIN: nothing new
    KT_CHECK_EQ(d[6], 1u);
    KT_CHECK_EQ(d[7], 0xbu);          // POLLIN | POLLPRI | POLLERR after the change
    KT_CHECK_EQ(d[8], 0u);
    KT_CHECK((int)d[9] > 0);
    KT_CHECK_EQ(d[10], 0x1u);         // read again: quiet
    KT_CHECK_EQ((int)d[11], -ENOENT);
    KT_CHECK_EQ((int)d[12], -EIO);    // the show routine's error
    KT_CHECK_EQ((int)d[13], -EINVAL); // the store routine's error
    kobject_put(k);
}
