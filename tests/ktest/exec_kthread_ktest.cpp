// The kernel's program runner refuses a kernel thread: its process flags
// mark it, and it has no user side to give a program (a one-time warning
// and -EINVAL, before the file is even looked up).
#include <orvex/binfmts.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

namespace {
struct exec_attempt {
    completion done;
    int result;
};

int try_exec(void* arg) {
    exec_attempt* a = (exec_attempt*)arg;
    static const char* const argv[] = {"/no-such-program", nullptr};
    static const char* const envp[] = {nullptr};
    a->result = exec_kernel_program("/no-such-program", argv, envp);
    complete(&a->done);
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}
}  // namespace

KTEST(exec_kthread, kernel_thread_refused) {
    exec_attempt a;
    init_completion(&a.done);
    a.result = 1;
    task_struct* k = kthread_run_on_node(try_exec, &a, -1, "kt_exec");
    KT_ASSERT(!IS_ERR(k));
    get_task_struct(k);  // the thread ends on its own: its record must outlive it
    wait_for_completion(&a.done);
    KT_CHECK(k->process_flags & PF_KTHREAD);
    kthread_stop_put(k);
    KT_CHECK_EQ(a.result, -EINVAL);
}
