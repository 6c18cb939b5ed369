// Capturing a task's kernel call chain as an array of return addresses.
#pragma once

#include <orvex/types.h>

struct task_struct;

// Callback for arch_stack_walk_task, handed the walker's cookie and one address;
// stack_trace_store_nosched has this signature.
typedef bool (*stack_trace_consume_fn)(void* cookie, unsigned long addr);

// Progress of one capture: store has room for size addresses, and len counts those stored so far.
struct stack_trace_cookie {
    unsigned long* store;
    unsigned int size;
    unsigned int skip;
    unsigned int len;
};

extern "C" {
void arch_stack_walk_task(stack_trace_consume_fn consume, void* cookie, task_struct* task);
bool stack_trace_store_nosched(void* cookie, unsigned long addr);
void* task_stack_try_get(task_struct* task);
void task_drop_reference(task_struct* task);
unsigned int task_stack_trace_save(task_struct* task, unsigned long* store, unsigned int size, unsigned int skip);
}
