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
};

extern unsigned int pipe_max_size;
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
