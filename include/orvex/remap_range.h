// Sharing data between files: clone and deduplicate.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct file;

#define REMAP_FILE_DEDUP 0x1u
#define REMAP_FILE_CAN_SHORTEN 0x2u

#define FICLONE 0x80049409u
#define FICLONERANGE 0x8020940Du
#define FIDEDUPERANGE 0xC0189436u

int remap_verify_area(file* f, s64 pos, s64 len, bool write);
s64 vfs_clone_file_range(file* in, s64 pos_in, file* out, s64 pos_out, s64 len, unsigned flags);
s64 vfs_dedupe_file_range_one(file* src, s64 src_pos, file* dst, s64 dst_pos, s64 len, unsigned flags);
int dedupe_range_all(file* f, u8* record);
// The checks and preparation a file system runs before it remaps: 0 or an
// error; *len may shrink (or grow from 0 to the source's end of file).
int generic_remap_file_range_prep(file* in, s64 pos_in, file* out, s64 pos_out, s64* len, unsigned flags);
long file_clone_ioctl(file* dst, unsigned long src_fd, s64 off, s64 len, s64 destoff);
long ioctl_file_clone_range(file* dst, user_ptr<void> urecord);
long ioctl_file_dedupe_range(file* f, user_ptr<void> urecord);
