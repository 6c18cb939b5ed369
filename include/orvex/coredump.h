// Core dumps: when a fatal signal asks for one, the process's memory and
// registers are written through the executable format's writer to a file
// named by the "core_pattern" setting.
#pragma once

#include <orvex/types.h>

struct file;
struct signal_info;
struct task_struct;

// A thread stopped at its dump point while the dump is written; it goes
// on exiting once `done` is set.
struct core_thread {
    task_struct* task;
    core_thread* next;
    bool done;
};

// The group's dump in progress (process_signal_state::core_state): the
// dumping thread heads the list, the other threads follow in the reverse
// order of their arrival.
struct core_state {
    core_thread dumper;
    int nr_waiting;  // threads told to stop that have not arrived yet
};

struct coredump_area {
    unsigned long start, end, flags;
    unsigned long dump_size;
    unsigned long pgoff;
    file* file;
};

struct coredump_state {
    const signal_info* signal_info;
    file* file;
    u32 limit;
    u32 filter;
    int dump_mode;
    int cpu;
    u64 bytes_written;
    u64 pos;
    u64 pending_skip;
    int area_count;
    u32 area_bytes;
    coredump_area* area_snapshot;
    core_state* threads;  // the stopped threads, dumping thread first
};

extern char core_pattern[128];
extern unsigned core_file_note_size_limit;
// At most this many dumps into pipes at once (0: no limit); non-zero also
// makes a pipe dump wait until its helper has read it.
extern int core_pipe_limit;

// Called by signal delivery for a core-dump signal; true when a dump was written.
bool coredump_start(const signal_info* info);
// The dump point of an exiting thread: while another thread of its group
// writes a dump, it waits there so that its registers are in the dump.
void coredump_task_exit(task_struct* t);

// Output primitives of the format writers: 1 on success, 0 once one fails.
int core_emit(coredump_state* cs, const void* addr, unsigned long len);
int core_skip_to(coredump_state* cs, u64 pos);
int core_align(coredump_state* cs, unsigned align);
int core_skip(coredump_state* cs, u64 len);
int core_write_user_range(coredump_state* cs, unsigned long start, unsigned long len);

// How much of an area the ELF writer dumps (1: the first page if it
// starts with the ELF magic).
unsigned long elf_area_dump_size(const struct vm_area_struct* a, unsigned long filter);
int elf_core_write(void* state);
