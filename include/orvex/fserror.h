// Reports of file-system errors and file I/O errors, delivered to the
// super block's error hook from a work item.
#pragma once

#include <orvex/types.h>

struct super_block;
struct inode;

// Report kinds.
#define FSERR_BUFFERED_READ 0u
#define FSERR_BUFFERED_WRITE 1u
#define FSERR_DIRECTIO_READ 2u
#define FSERR_DIRECTIO_WRITE 3u
#define FSERR_SHUTDOWN 4u  // the whole file system stopped (no inode)

void fserror_sb_start(super_block* sb);
void fserror_sb_drain(super_block* sb);
void fserror_report(super_block* sb, inode* i, u32 type, s64 pos, s64 len, int error, gfp_t gfp);
