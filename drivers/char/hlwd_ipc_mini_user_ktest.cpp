// The co-processor request device from user mode: one opener at a time,
// the write and read length checks, a request answered under its own tag
// while a stale reply is dropped, and a read with nothing outstanding.
#include <asm/mini_ipc.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/miscdevice.h>
#include <orvex/string.h>

#include "../../tests/ktest/log_watch.h"
#include "../../tests/ktest/user_program.h"

const miscdevice* hlwd_ipc_mini_device();

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// fd in r20; each call's result into the word at slot.
#define IPC_OPEN(slot) "  addi 3, 31, 512\n  li 4, 2\n  li 0, 5\n  sc\n  stw 3, " #slot "(31)\n"
#define IPC_CALL(nr, buf, len, slot) \
    "  mr 3, 20\n  addi 4, 31, " #buf "\n  li 5, " #len "\n  li 0, " #nr "\n  sc\n  stw 3, " #slot "(31)\n"

USER_PROG(prog_ipc_mini,
          IPC_OPEN(0) "  mr 20, 3\n" IPC_OPEN(4)
          IPC_CALL(4, 1100, 7, 8) IPC_CALL(4, 1100, 33, 12) IPC_CALL(4, 1100, 32, 16) IPC_CALL(4, 1200, 16, 20)
          IPC_CALL(4, 1024, 12, 24) IPC_CALL(3, 2048, 16, 28) IPC_CALL(3, 2048, 32, 32) IPC_CALL(3, 2112, 32, 36)
          "  mr 3, 20\n  li 0, 6\n  sc\n" IPC_OPEN(40) "  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(ipc_mini_user, requests_tags_and_checks) {
    const miscdevice* misc = hlwd_ipc_mini_device();
    KT_ASSERT(misc && misc->minor >= 256);
    KT_CHECK_EQ(misc->mode, 0600);
    u32* d = ktest_user::data();
    char* page = (char*)d;
    memset(d, 0, 4096);
    init_unlink("/ktipc");
    KT_ASSERT(init_mknod("/ktipc", S_IFCHR | 0600, (10u << 20) | (u32)misc->minor) == 0);
    strcpy(page + 512, "/ktipc");
    const u32 good[3] = {0x00abcdef, 1, 0x1234};
    const u32 n7[8] = {0x00abcdef, 7};
    const u32 short_n1[4] = {0x00abcdef, 1, 5, 6};
    memcpy(page + 1024, good, sizeof(good));
    memcpy(page + 1100, n7, sizeof(n7));
    memcpy(page + 1200, short_n1, sizeof(short_n1));
    // A reply nobody on this device asked for, queued ahead of ours.
    KT_ASSERT(mini_ipc_send(0x00abcdef, 0, 0, nullptr) == 0);
    ktest_log::log_watch log, failures;  // each reader sees every record
    ktest_user::run(prog_ipc_mini, prog_ipc_mini_end);
    init_unlink("/ktipc");

    KT_CHECK((s32)d[0] >= 0);
    KT_CHECK_EQ(d[1], (u32)EBUSY);  // one opener at a time
    for (int k = 2; k <= 5; k++) KT_CHECK_EQ(d[k], (u32)EINVAL);
    KT_CHECK_EQ(d[6], 12u);
    KT_CHECK_EQ(d[7], (u32)EINVAL);  // replies are read whole
    KT_CHECK_EQ(d[8], 32u);
    mini_ipc_entry reply;
    memcpy(&reply, page + 2048, sizeof(reply));
    KT_CHECK_EQ(reply.code, 0x00abcdefu);
    KT_CHECK(reply.tag != 0);
    KT_CHECK_EQ(reply.args[0], 0xffffffffu);
    KT_CHECK_EQ(reply.args[1], 0x1234u);  // the argument reached the firmware
    KT_CHECK_EQ(log.count("dropping a reply with tag 0"), 1);
    KT_CHECK_EQ(d[9], (u32)EIO);  // nothing outstanding: three waits, then EIO
    KT_CHECK_EQ(failures.count_record("ipc_read: ipc_receive_mini failed with: -110"), 1);
    KT_CHECK((s32)d[10] >= 0);  // open again after the close
}
