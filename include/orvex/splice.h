// Splice: data moved between files through the page rings of pipes.
#pragma once

#include <orvex/pipe_fs.h>
#include <orvex/types.h>

struct file;
struct iov_iter;
struct task_struct;

#define SPLICE_MOVE 0x1u
#define SPLICE_NONBLOCK 0x2u
#define SPLICE_MORE 0x4u
#define SPLICE_GIFT 0x8u
#define PIPE_BUF_FLAG_GIFT 0x4u

// One run of draining a pipe or of direct splicing (zero-filled on the
// caller's stack).
struct splice_run {
    size_t remaining;
    u32 chunk;
    u32 flags;
    void* target;  // the output file, a user iterator, or the actor's data
    void (*eof_hook)(splice_run* run);
    s64 pos;
    s64* out_pos;
    size_t moved;
    bool wake_writers;
};
typedef int (*splice_actor)(pipe_info* pipe, pipe_page_buf* buf, splice_run* run);
typedef long (*splice_direct_actor)(pipe_info* pipe, splice_run* run);

// Pages other subsystems queue into a pipe.
struct splice_page_list {
    void** pages;  // kernel addresses of the pages
    struct part {
        u32 offset, len;
        unsigned long private_word;
    } * parts;
    u32 page_count;
    u32 page_limit;
    const pipe_buf_ops* buf_ops;
    void (*release_page)(splice_page_list* list, unsigned index);
};

extern const pipe_buf_ops cached_page_buf_ops, user_page_buf_ops, copied_page_buf_ops, nosteal_pipe_buf_ops;

long file_splice_read(file* in, s64* pos, pipe_info* pipe, size_t len, unsigned flags);
long file_splice_read_checked(file* in, s64* pos, pipe_info* pipe, size_t len, unsigned flags);
long file_splice_write(pipe_info* pipe, file* out, s64* pos, size_t len, unsigned flags);
long copy_splice_read(file* in, s64* pos, void* pipe, size_t len, unsigned flags);
long filemap_splice_read(file* in, s64* pos, void* pipe, size_t len, unsigned flags);
long iter_file_splice_write(void* pipe, file* out, s64* pos, size_t len, unsigned flags);
long splice_pipe_to_socket(void* pipe, file* out, s64* pos, size_t len, unsigned flags);
long pipe_feed_file(pipe_info* pipe, file* out, s64* pos, size_t len, unsigned flags, splice_actor actor);
long pipe_feed_actor(pipe_info* pipe, splice_run* run, splice_actor actor);
int splice_wait_next_buffer(pipe_info* pipe, splice_run* run);
long splice_pages_to_pipe(pipe_info* pipe, splice_page_list* list);
long add_to_pipe(pipe_info* pipe, pipe_page_buf* buf);
long user_pages_to_pipe(iov_iter* from, file* f, unsigned flags);
long pipe_to_user_iter(file* f, iov_iter* to, unsigned flags);
long do_splice_direct(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags);
long splice_file_range(file* in, s64* ppos, file* out, s64* opos, size_t len);
// The private pipe of direct splicing, released when its task ends.
void splice_direct_pipe_free(task_struct* t);
