// The processor's frame walker: the return addresses of a task's kernel
// call chain, from its saved stack pointer (or the caller's own frame).
#include <asm/ptrace.h>
#include <orvex/sched.h>
#include <orvex/stacktrace.h>

extern "C" bool stack_pointer_valid(unsigned long sp, task_struct* t, unsigned long bytes);

extern "C" void arch_stack_walk_task(stack_trace_consume_fn consume, void* cookie, task_struct* task) {
    unsigned long sp = task == current ? (unsigned long)__builtin_frame_address(0) : task->thread.ksp;
    bool first = true;
    for (int n = 0; n < 65 && stack_pointer_valid(sp, task, STACK_FRAME_OVERHEAD); n++) {
        unsigned long* frame = (unsigned long*)sp;
        // The first frame's return slot belongs to a frame not yet set up.
        if (!first && !consume(cookie, frame[1])) return;
        first = false;
        sp = frame[0];
    }
}

// Where a sleeping task waits: the first return address of its saved chain
// that lies outside the scheduler's text.
extern "C" unsigned long task_wait_unwind(task_struct* p) {
    unsigned long ip = 0;
    return task_stack_trace_save(p, &ip, 1, 0) ? ip : 0;
}
