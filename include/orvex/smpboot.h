// Per-CPU threads driven by a descriptor: one thread per processor that
// runs its function whenever it should.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct task_struct;

struct percpu_thread_desc {
    task_struct** store;
    list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    bool selfparking;
    const char* thread_comm;
};

int percpu_thread_register(percpu_thread_desc* desc);
