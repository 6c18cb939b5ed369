// Backing files: open files of a lower file system that a stacking file
// system opens for its own files, run on the credentials it supplies.
#pragma once

#include <orvex/types.h>

struct cred;
struct file;
struct io_cb;
struct iov_iter;
struct path;
struct vm_area_struct;

// What the stacking file system gives every call: the credentials I/O runs
// with, and what it is told afterwards.
struct backing_io_ctx {
    const cred* cred;
    void (*accessed)(file* f);                // after reads, splice reads and mappings
    void (*end_write)(io_cb* cb, long res);  // after writes
};

file* backing_file_open(const path* user_path, unsigned flags, const path* real_path, const cred* c);
// The mode carries the file type with the permissions (S_IFREG | 0600).
file* backing_tmpfile_open(const path* user_path, unsigned flags, const path* real_parent, u16 mode, const cred* c);
long backing_file_read_iter(file* f, iov_iter* it, io_cb* cb, u32 flags, const backing_io_ctx* ctx);
long backing_file_write_iter(file* f, iov_iter* it, io_cb* cb, u32 flags, const backing_io_ctx* ctx);
long backing_file_splice_read(file* f, io_cb* cb, void* pipe, size_t len, unsigned flags, const backing_io_ctx* ctx);
long backing_file_splice_write(void* pipe, file* f, io_cb* cb, size_t len, unsigned flags, const backing_io_ctx* ctx);
int backing_file_mmap(file* f, vm_area_struct* vma, const backing_io_ctx* ctx);
// Installs c as the current task's credentials without taking references;
// the previous ones, to be put back the same way.
const cred* backing_creds_swap(const cred* c);
