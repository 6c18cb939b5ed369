// System-core hooks: run after every device has been shut down.
#pragma once

#include <orvex/list.h>

struct syscore_ops_table {
    int (*suspend)(void* data);
    void (*resume)(void* data);
    void (*shutdown)(void* data);
};

struct syscore_entry {
    list_head node;
    const syscore_ops_table* ops;
    void* data;
};

void syscore_entry_add(syscore_entry* entry);
void syscore_entry_remove(syscore_entry* entry);
void syscore_run_shutdown();
// Shuts every device down, newest first; probing stays blocked after.
void device_shutdown_all();
