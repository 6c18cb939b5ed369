// pselect and ppoll: time-outs in their layouts with the time left written
// back, the temporary signal mask, and the argument checks.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" {
long sys_pselect6_entry(register_frame*);
long sys_ppoll_entry(register_frame*);
long sys_ppoll_time64_entry(register_frame*);
long sys_pipe2_entry(register_frame*);
long sys_write_entry(register_frame*);
long sys_close_entry(register_frame*);
}

using ktest_user::call;

KTEST(pselect_ppoll, timeouts_masks_and_checks) {
    ktest_user::map_data_for_kernel();
    u8* k = (u8*)ktest_user::data();
    const unsigned long u = ktest_user::kData;
    KT_ASSERT(call(sys_pipe2_entry, u + 64, 0) == 0);
    int fds[2];
    memcpy(fds, k + 64, 8);
    // ppoll on an empty pipe for 2 ms: nothing ready, no time left.
    s32* rec = (s32*)(k + 128);
    rec[0] = fds[0];
    rec[1] = 0x00010000;  // POLLIN asked
    s32* ts = (s32*)(k + 160);
    ts[0] = 0;
    ts[1] = 2000000;
    KT_CHECK_EQ(call(sys_ppoll_entry, u + 128, 1, u + 160, 0, 8), 0);
    KT_CHECK_EQ(ts[0], 0);
    KT_CHECK_EQ(ts[1], 0);
    KT_CHECK_EQ(call(sys_ppoll_entry, u + 128, 1, u + 160, u + 192, 7), -EINVAL);  // set size
    // 64-bit time: only the low word of the nanoseconds counts.
    s64* ts64 = (s64*)(k + 160);
    ts64[0] = 0;
    ts64[1] = (s64)0x7fffffff00000000ll | 1000;
    KT_CHECK_EQ(call(sys_ppoll_time64_entry, u + 128, 1, u + 160, 0, 8), 0);
    KT_CHECK_EQ(call(sys_write_entry, fds[1], u, 1), 1);
    // pselect with a mask that blocks SIGUSR1 during the call: ready at once,
    // and the old mask is back afterwards.
    u32 blocked_before = current->blocked.sig[0];
    memset(k + 192, 0, 8);
    *(u32*)(k + 192) = 1u << (10 - 1);  // SIGUSR1
    u32* sigarg = (u32*)(k + 224);
    sigarg[0] = (u32)(u + 192);
    sigarg[1] = 8;
    u32* set = (u32*)(k + 256);
    set[0] = 1u << fds[0];
    ts[0] = 1;
    ts[1] = 0;
    KT_CHECK_EQ(call(sys_pselect6_entry, (unsigned long)fds[0] + 1, u + 256, 0, 0, u + 160, u + 224), 1);
    KT_CHECK_EQ(set[0], 1u << fds[0]);
    KT_CHECK_EQ(current->blocked.sig[0], blocked_before);
    KT_CHECK(ts[0] == 0 || ts[0] == 1);  // the time left, within the second
    sigarg[1] = 4;
    KT_CHECK_EQ(call(sys_pselect6_entry, (unsigned long)fds[0] + 1, u + 256, 0, 0, u + 160, u + 224), -EINVAL);
    call(sys_close_entry, fds[0]);
    call(sys_close_entry, fds[1]);
    ktest_user::unmap_data_for_kernel();
}
