// Sequential files: an iterator over kernel records read as a file.
#pragma once

#include <orvex/compiler.h>
#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Renders kernel records as file text. A seq_ops table walks the records, while a seq_file carries
// the buffer, the positions and a private pointer from call to call. What start or next returns
// comes back as the untyped v of show and stop. Most output helpers return nothing, so a full
// buffer shows in the counters, through seq_has_overflowed, and not in a result.
struct file;
struct inode;
struct io_cb;
struct iov_iter;
struct list_head;
struct hlist_head;
struct hlist_node;
struct path;
struct dentry;
struct seq_file;

struct seq_ops {
    void* (*start)(seq_file* m, s64* pos);
    void (*stop)(seq_file* m, void* v);
    // The position goes by pointer, so the callback can advance it along with the record it
    // returns.
    void* (*next)(seq_file* m, void* v, s64* pos);
    int (*show)(seq_file* m, void* v);
};

struct seq_file {
    char* sf_buf;
    u32 sf_size;
    u32 sf_from;
    u32 sf_count;
    u32 sf_pad_until;
    s64 sf_index;
    s64 sf_read_pos;
    mutex sf_lock;
    const seq_ops* sf_ops;
    int sf_poll_event;
    file* sf_file;
    void* sf_private;
};

// Not the address of a record: a show or next that may receive it must compare v with it before
// dereferencing.
#define SEQ_HEADER_TOKEN ((void*)1)

int seq_open(file* f, const seq_ops* ops);
int seq_release(inode* i, file* f);
int single_open(file* f, int (*show)(seq_file*, void*), void* data);
int single_open_size(file* f, int (*show)(seq_file*, void*), void* data, size_t size);
int single_release(inode* i, file* f);
void* seq_open_private_area(file* f, const seq_ops* ops, int psize);
int seq_open_private_status(file* f, const seq_ops* ops, int psize);
int seq_release_freeing_private(inode* i, file* f);
long seq_read_iter(io_cb* cb, iov_iter* to);
long seq_read(file* f, user_ptr<char> buf, size_t size, s64* ppos);
s64 seq_lseek(file* f, s64 offset, int whence);

void seq_putc(seq_file* m, char c);
void __seq_puts(seq_file* m, const char* s);
static inline void seq_puts(seq_file* m, const char* s) { __seq_puts(m, s); }
int seq_write(seq_file* m, const void* data, size_t len);
// The attribute has the compiler check the arguments from the third on against fmt; seq_vformat
// takes a va_list and gets no such check here.
void seq_printf(seq_file* m, const char* fmt, ...) __printf(2, 3);
void seq_vformat(seq_file* m, const char* fmt, __builtin_va_list args);
void seq_put_signed_decimal(seq_file* m, const char* delimiter, s64 num);
void seq_put_unsigned(seq_file* m, const char* delimiter, u64 num);
void seq_put_unsigned_width(seq_file* m, const char* delimiter, u64 num, unsigned width);
void seq_put_hex(seq_file* m, const char* delimiter, u64 num, unsigned width);
void seq_pad_to_column(seq_file* m, char c);
size_t seq_buffer_tail(seq_file* m, char** bufp);
// The count is a signed int while seq_buffer_tail returns a size_t, so a large size must be
// narrowed with care.
void seq_buffer_commit(seq_file* m, int num);
void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned flags, const char* esc);
int seq_put_path(seq_file* m, const path* p, const char* esc);
int seq_put_file_path(seq_file* m, file* f, const char* esc);
int seq_put_path_escaped(seq_file* m, dentry* d, const char* esc);
int seq_put_path_under_root(seq_file* m, const path* p, const path* root, const char* esc);
// Exactly full counts as overflowed, since nothing else tells a perfect fit from cut output: with
// sf_size 4096, a count of 4095 is false and 4096 is true.
static inline bool seq_has_overflowed(seq_file* m) { return m->sf_count == m->sf_size; }

list_head* seq_list_nth(list_head* head, s64 pos);
list_head* seq_list_start_head(list_head* head, s64 pos);
list_head* seq_list_next(void* v, list_head* head, s64* ppos);
hlist_node* seq_hlist_nth(hlist_head* head, s64 pos);
hlist_node* seq_hlist_start_head(hlist_head* head, s64 pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos);
hlist_node* seq_hlist_nth_lockfree(hlist_head* head, s64 pos);
hlist_node* seq_hlist_start_head_lockfree(hlist_head* head, s64 pos);
hlist_node* seq_hlist_next_lockfree(void* v, hlist_head* head, s64* ppos);
// The CPU number is passed by pointer because the walk can move to another CPU's list; the caller
// keeps it, with the position, between calls.
hlist_node* seq_hlist_percpu_nth(hlist_head* head, int* cpu, s64 pos);
hlist_node* seq_hlist_percpu_next(void* v, hlist_head* head, int* cpu, s64* ppos);

// Copies p to s, escaping the characters in esc; the end of the copy, or
// null when it does not fit before p.
char* mangle_path(char* s, const char* p, const char* esc);
char* path_mangle_escape(char* s, const char* p, const char* esc);
