// Direct I/O of block-mapped files.
#pragma once

#include <orvex/buffer_head.h>

struct io_cb;
struct iov_iter;

// Reads take the inode lock and write back the cached range first.
#define DIO_LOCKING 0x1
// Writes inside the file size never allocate: a hole ends them.
#define DIO_SKIP_HOLES 0x2

// Called once a request is done, with its result and the file system's
// word from the last mapping; a non-zero return replaces the result.
using dio_end_io_t = int(io_cb* iocb, s64 offset, long result, void* private_word);

// Bytes moved, or a negative error.  A short or zero write leaves the
// rest to buffered I/O.
long __blockdev_direct_IO(io_cb* iocb, inode* i, bdev* bd, iov_iter* it, block_map_callback cb,
                          dio_end_io_t* end_io, int flags);
