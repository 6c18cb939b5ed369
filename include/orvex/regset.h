// Register sets: how an architecture describes a task's saved state to
// tracers and core dumps.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct task_struct;
struct register_frame;

struct membuf {
    void* p;
    unsigned left;
};

struct user_regset;
typedef int user_regset_get_fn(task_struct* t, const user_regset* rs, membuf to);
// Writes the set from size bytes (a whole number of elements) at buf.
typedef int user_regset_set_fn(task_struct* t, const user_regset* rs, const void* buf, unsigned size);

struct user_regset {
    user_regset_get_fn* get;
    user_regset_set_fn* set;
    void* active;
    unsigned core_note_type;
    unsigned n;
    unsigned size;
    unsigned align;
};

struct user_regset_view {
    const char* name;
    const user_regset* regsets;
    unsigned n;
};

// The entry part of the system-call information record (offset 24 on).
struct syscall_info_entry {
    s64 nr;
    u64 args[6];
};

extern "C" {
int regset_fetch_into(task_struct* t, const user_regset* rs, unsigned size, void** buf);
int regset_fetch(task_struct* t, const user_regset* rs, unsigned size, void* buf);
int regset_fetch_alloc(task_struct* t, const user_regset* rs, unsigned size, void** buf);
int regset_copy_out(task_struct* t, const user_regset_view* view, unsigned set, unsigned offset, unsigned size,
                    user_ptr<void> udata);
int syscall_stop_kind(task_struct* t);
int syscall_info_get_entry(const register_frame* regs, syscall_info_entry* e);
int syscall_info_set_entry(register_frame* regs, const syscall_info_entry* e);
// The architecture's register sets of a task (general, floating point).
const user_regset_view* task_user_regset_view(task_struct* t);
}
