// The stack-trace service: storing the walked addresses, and the capture
// of a task's chain with its stack held.
#include <orvex/sched.h>
#include <orvex/stacktrace.h>

// A walk over a task's stack hands each address to a callback that drops scheduler code, then the
// requested number of frames, and stores the rest until the buffer is full.
extern "C" char __sched_text_start[], __sched_text_end[];

extern "C" bool stack_trace_store_nosched(void* cookie, unsigned long addr) {
    auto* c = (stack_trace_cookie*)cookie;
    if (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end) return true;
    // Scheduler addresses returned above, so they do not use up the skip count.
    if (c->skip) {
        c->skip--;
        return true;
    }
    if (c->len >= c->size) return false;
    c->store[c->len++] = addr;
    // Returning false ends the walk: with size 1 the first stored address already does.
    return c->len < c->size;
}


extern "C" unsigned int task_stack_trace_save(task_struct* task, unsigned long* store, unsigned int size,
                                              unsigned int skip) {
    // A task tracing itself skips one extra frame.
    stack_trace_cookie c = {store, size, skip + (task == current ? 1u : 0u), 0};
    if (!size || !task_stack_try_get(task)) return 0;
    arch_stack_walk_task(stack_trace_store_nosched, &c, task);
    task_drop_reference(task);
    return c.len;
}
