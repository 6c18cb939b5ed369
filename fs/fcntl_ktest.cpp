// File owners and fasync: F_SETOWN/F_GETOWN and their extended and signal
// forms, and a SIGPOLL-style signal queued through a file's fasync entry.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "../tests/ktest/user_program.h"

extern "C" {
long sys_fcntl_entry(register_frame*);
long sys_eventfd2_entry(register_frame*);
long sys_close_entry(register_frame*);
}

using ktest_user::call;

KTEST(fcntl, owner_commands) {
    ktest_user::map_data_for_kernel();
    int fd = (int)call(sys_eventfd2_entry, 0, 0);
    KT_ASSERT(fd >= 0);
    int me = task_tgid_vnr(current), grp = task_pgrp_vnr(current);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 9), 0);  // no owner yet
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 11), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 8, (unsigned long)me), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 9), me);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 8, (unsigned long)-grp), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 9), -grp);  // a group, reported negative
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 8, 30000), -ESRCH);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 8, 0), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 9), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 10, 65), -EINVAL);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 10, 40), 0);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 11), 40);
    s32* rec = (s32*)ktest_user::data();
    rec[0] = 3;
    rec[1] = me;
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 15, ktest_user::kData), -EINVAL);
    rec[0] = 0;  // this thread
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 15, ktest_user::kData), 0);
    memset(rec, 0xff, 8);
    KT_CHECK_EQ(call(sys_fcntl_entry, fd, 16, ktest_user::kData), 0);
    KT_CHECK_EQ(rec[0], 0);
    KT_CHECK_EQ(rec[1], task_pid_vnr(current));
    call(sys_close_entry, fd);
    ktest_user::unmap_data_for_kernel();
}

// One entry per file however often it asks; the owner's queued signal
// carries the descriptor and the band of the reason.
KTEST(fcntl, fasync_entries_and_signal) {
    int fd = (int)call(sys_eventfd2_entry, 0, 0);
    file* f = fget((unsigned)fd);
    KT_ASSERT(f);
    KT_CHECK_EQ(file_setown(f, task_pid_vnr(current), true), 0);
    KT_CHECK_EQ(file_set_owner_signal(f, 40), 0);
    fasync_entry* list = nullptr;
    KT_CHECK_EQ(fasync_helper(fd, f, 1, &list), 1);
    KT_CHECK_EQ(fasync_helper(fd + 7, f, 1, &list), 0);
    KT_CHECK(list && !list->next && list->fd == fd + 7);
    KT_CHECK(f->open_flags & FASYNC);

    // Blocked, so the test task (which ignores default-action signals)
    // keeps it queued.
    signal_set block{}, saved;
    sigaddset(&block, 40);
    sigprocmask(0, &block, &saved);
    kill_fasync(&list, SIGPOLL, POLL_IN);
    signal_set others;
    memset(&others, 0xff, sizeof(others));
    sigdelset(&others, 40);
    signal_info info{};
    int type;
    KT_CHECK_EQ(signal_dequeue(&others, &info, &type), 40);
    KT_CHECK_EQ(info.si_code, POLL_IN);
    KT_CHECK_EQ(info.poll.band, 0x41);
    KT_CHECK_EQ(info.poll.fd, fd + 7);

    KT_CHECK_EQ(fasync_helper(fd, f, 0, &list), 1);
    KT_CHECK(!list);
    KT_CHECK(!(f->open_flags & FASYNC));
    KT_CHECK_EQ(fasync_helper(fd, f, 0, &list), 0);
    kill_fasync(&list, SIGPOLL, POLL_IN);  // an empty list sends nothing
    KT_CHECK_EQ(signal_dequeue(&others, &info, &type), 0);
    sigprocmask(2, &saved, nullptr);
    fput(f);
    call(sys_close_entry, fd);
}
