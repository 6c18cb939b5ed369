// A stream or sequenced-packet reader that finds its queue empty and then
// the peer's side shut must not answer "end of stream" while the peer's
// last bytes wait in the queue: a writer queues them before it shuts its
// side.
//
// The reader asks for 4 bytes while a decrementer interrupt lands at
// every point of its read in turn.  The interrupt wakes a real-time writer
// that preempts the reader on the way out of the interrupt, queues 4 bytes
// and shuts its side; the read must return those 4 bytes.
#include <orvex/irqflags.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <asm/processor.h>
#include <asm/traps.h>

int sched_setscheduler_kernel(task_struct* p, int policy, int prio);

namespace {

task_struct* writer;
socket* tx;
volatile bool fired, go, stop;

void wake_writer(register_frame*) {
    fired = true;
    timer_interrupt_hook = nullptr;
    go = true;
    wake_up_process(writer);
}

int write_then_shut(void*) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 50);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (stop) break;
        if (!go) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        go = false;
        static const char last[4] = {'l', 'a', 's', 't'};
        kvec v = {(void*)last, sizeof(last)};
        msghdr m{};
        kernel_sendmsg(tx, &m, &v, 1, sizeof(last));
        kernel_sock_shutdown(tx, 1);
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

}  // namespace

KTEST(unix_stream, a_shutdown_after_the_last_bytes_never_hides_them) {
    writer = kthread_run_on_node(write_then_shut, nullptr, -1, "kt_unix_eof");
    KT_ASSERT(!IS_ERR(writer));
    // Blocking reads must return the 4 bytes; non-blocking ones may also
    // find nothing yet (-EAGAIN), but never the end.
    static const struct {
        int type, flags;
    } reads[] = {{SOCK_STREAM, 0}, {SOCK_SEQPACKET, 0}, {SOCK_STREAM, MSG_DONTWAIT}, {SOCK_SEQPACKET, MSG_DONTWAIT}};
    for (const auto& r : reads) {
        int type = r.type;
        unsigned trials = 0, ends = 0;
        for (unsigned skew = 0; skew < 4; skew++) {
            for (unsigned delay = 0; delay < 160; delay++) {
                socket* rx;
                KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, type, 0, &rx) == 0);
                KT_ASSERT(sock_create_kern(&init_net, AF_UNIX, type, 0, &tx) == 0);
                KT_ASSERT(rx->ops->socketpair(rx, tx) == 0);
                char buf[4] = {};
                kvec v = {buf, sizeof(buf)};
                msghdr m{};
                unsigned long irq = arch_local_irq_save();
                fired = false;
                timer_interrupt_hook = wake_writer;
                mtspr(SPRN_DEC, delay);
                local_irq_enable();
                for (unsigned i = skew; i; i--) barrier();
                int n = kernel_recvmsg(rx, &m, &v, 1, sizeof(buf), r.flags);
                for (unsigned long spin = 0; !fired && spin < 10000000; spin++) barrier();
                local_irq_disable();
                timer_interrupt_hook = nullptr;
                arch_local_irq_restore(irq);
                trials++;
                if (n != 4 && !(r.flags && n == -EAGAIN) && ends++ == 0)
                    ktest_diag("type %d, flags %#x, delay %u, skew %u: the read returned %d", type, r.flags, delay, skew,
                               n);
                sock_release(rx);
                sock_release(tx);
                tx = nullptr;
            }
        }
        ktest_diag("type %d, flags %#x: %u reads, %u ended before the last bytes", type, r.flags, trials, ends);
        KT_CHECK_EQ(ends, 0u);
    }
    stop = true;
    wake_up_process(writer);
}
