// Pipes and FIFOs: one record with a ring of page-sized buffers.
#pragma once

#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct file;
struct page;
struct pipe_info;

struct pipe_page_buf;
struct pipe_buf_ops {
    int (*confirm)(pipe_info* pipe, pipe_page_buf* buf);
    void (*release)(pipe_info* pipe, pipe_page_buf* buf);
    bool (*steal)(pipe_info* pipe, pipe_page_buf* buf);
    bool (*get)(pipe_info* pipe, pipe_page_buf* buf);
};

#define PIPE_BUF_FLAG_PACKET 0x08u
#define PIPE_BUF_FLAG_CAN_MERGE 0x10u
#define PIPE_BUF_FLAG_WHOLE 0x20u

struct pipe_page_buf {
    void* page;  // the kernel address of the buffer's page
    u32 offset, len;
    const pipe_buf_ops* ops;
    u32 flags;
    unsigned long private_word;
};

struct pipe_info {
    mutex mutex;
    waitqueue_head rd_wait, wr_wait;
    u16 head, tail;
    u32 usable_slots, slot_count, charged_slots;
    u32 readers, writers, files;
    u32 read_opens, write_opens;
    bool was_polled;
    void* spare_pages[2];
    pipe_page_buf* ring;
    struct fasync_entry* async_readers;  // told by SIGPOLL when data comes
    struct fasync_entry* async_writers;  // told when room comes
    struct user_record* user;            // charged with charged_slots pages
};

static inline u32 pipe_occupancy(const pipe_info* p) { return (u16)(p->head - p->tail); }
static inline bool pipe_empty(const pipe_info* p) { return p->head == p->tail; }
static inline bool pipe_full(const pipe_info* p) { return pipe_occupancy(p) >= p->usable_slots; }
static inline pipe_page_buf* pipe_slot(pipe_info* p, u32 i) { return &p->ring[i & (p->slot_count - 1)]; }

extern unsigned int pipe_max_size;
extern const pipe_buf_ops anon_pipe_buf_ops;
extern const struct file_ops pipefifo_fops;
extern unsigned long pipe_user_pages_soft, pipe_user_pages_hard;

extern "C" {
pipe_info* pipe_from_file(file* f);
void pipe_lock(pipe_info* pipe);
void pipe_unlock(pipe_info* pipe);
void pipe_wait_ready_unlocked(pipe_info* pipe);
void pipe_wait_room_unlocked(pipe_info* pipe);
long pipe_size_fcntl(file* f, unsigned cmd, unsigned long arg);
int pipe_files_create(file** res, int flags);
}

bool pipe_buf_page_get(pipe_info* pipe, pipe_page_buf* buf);
// The generic buffer operations of spliced pages: drop, steal (only a page
// held by the buffer alone, returned locked).
void pipe_buf_page_release(pipe_info* pipe, pipe_page_buf* buf);
bool pipe_buf_page_steal(pipe_info* pipe, pipe_page_buf* buf);
void pipe_buf_drop(pipe_info* pipe, pipe_page_buf* buf);
void pipe_wake_readers(pipe_info* pipe);
void pipe_wake_writers(pipe_info* pipe);
void pipe_lock_pair(pipe_info* a, pipe_info* b);
pipe_info* pipe_info_alloc();
void pipe_info_free(pipe_info* p);
// A page for a new buffer (a spare of the pipe, or a fresh one).
void* pipe_buf_page_new(pipe_info* pipe);
