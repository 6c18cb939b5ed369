// I/O contexts: a task's I/O priority and its links to request queues.
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/radix-tree.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

// I/O priorities: class in bits 13-15, level in bits 0-2.
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_CLASS_NONE 0
#define IOPRIO_CLASS_RT 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_CLASS_INVALID 7
#define IOPRIO_PRIO_VALUE(cls, level) ((u16)(((cls) << IOPRIO_CLASS_SHIFT) | (level)))
static inline unsigned ioprio_class_of(unsigned prio) { return (prio >> IOPRIO_CLASS_SHIFT) & 0x7; }
static inline unsigned ioprio_level_of(unsigned prio) { return prio & 0x7; }
#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_WHO_PGRP 2
#define IOPRIO_WHO_USER 3

#define ICQ_EXITED 0x4u
#define ICQ_DESTROYED 0x8u

struct io_ctx_link {
    request_queue* q;
    struct task_io_ctx* ioc;
    list_head q_node;
    hlist_node ioc_node;
    unsigned int flags;
    union {
        rcu_head rcu;
        kmem_cache* cache;
    } u;
    kmem_cache* icq_cache;
};

struct task_io_ctx {
    atomic_t refcount;
    atomic_t active_ref;
    u16 ioprio;
    spinlock_t lock;
    radix_tree_root icq_tree;
    io_ctx_link* icq_hint;
    hlist_head icq_list;
    work_item release_work;
};

task_io_ctx* io_context_alloc(gfp_t gfp, int node);
int ioc_assign_task_priority(task_struct* t, unsigned ioprio);
void ioc_get(task_io_ctx* ioc);
void put_io_context(task_io_ctx* ioc);
void ioc_task_exit(task_struct* t);
int ioc_task_fork(unsigned long clone_flags, task_struct* t);
io_ctx_link* ioc_lookup_icq(request_queue* q);
io_ctx_link* ioc_find_get_icq(request_queue* q);
void ioc_queue_unlink_all(request_queue* q);

// I/O priorities of tasks.
int ioprio_validate(int ioprio);
int ioprio_value_check(int prio);
int task_effective_ioprio(task_struct* t);
