// Work items and work queues (the core kernel services provide them).
#pragma once

#include <orvex/list.h>

struct work_item;
typedef void (*work_func_t)(work_item* work);

struct work_item {
    unsigned long data;
    list_head entry;
    work_func_t func;
};

struct workqueue_struct;
extern workqueue_struct* system_wq;

#define WORK_CPU_UNBOUND 1
static inline void INIT_WORK(work_item* work, work_func_t func) {
    work->data = 0;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
bool queue_work_on(int cpu, workqueue_struct* wq, work_item* work);
