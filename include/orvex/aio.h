// Native asynchronous I/O: the user-visible records (ring header, events,
// control blocks) and the hooks other subsystems call.
#pragma once

#include <orvex/kernel.h>
#include <orvex/types.h>

struct io_cb;
struct mm_struct;

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u

// Opcodes of a control block.
#define IOCB_CMD_PREAD 0
#define IOCB_CMD_PWRITE 1
#define IOCB_CMD_FSYNC 2
#define IOCB_CMD_FDSYNC 3
#define IOCB_CMD_POLL 5
#define IOCB_CMD_PREADV 7
#define IOCB_CMD_PWRITEV 8

// Flags of a control block.
#define IOCB_FLAG_RESFD 0x1u
#define IOCB_FLAG_IOPRIO 0x2u

// One completion: in the ring and in getevents' buffer.
struct aio_event_record {
    u64 data;
    u64 obj;
    s64 res;
    s64 res2;
};
static_assert(sizeof(aio_event_record) == 32, "aio event layout");

// The ring header at the context id address; events follow it.
struct aio_ring {
    u32 id;
    u32 nr;
    u32 head;
    u32 tail;
    u32 magic;
    u32 compat_features;
    u32 incompat_features;
    u32 header_length;
    aio_event_record io_events[];
};
static_assert(sizeof(aio_ring) == 32, "aio ring header layout");

// A request as user space submits it.
struct aio_control_block {
    u64 aio_data;
    u32 aio_rw_flags;
    u32 aio_key;
    u16 aio_lio_opcode;
    s16 aio_reqprio;
    u32 aio_fildes;
    u64 aio_buf;
    u64 aio_nbytes;
    s64 aio_offset;
    u64 aio_reserved2;
    u32 aio_flags;
    u32 aio_resfd;
};
static_assert(sizeof(aio_control_block) == 64, "aio control block layout");
static_assert(__builtin_offsetof(aio_control_block, aio_key) == 12 && __builtin_offsetof(aio_control_block, aio_fildes) == 20 &&
                  __builtin_offsetof(aio_control_block, aio_offset) == 40 && __builtin_offsetof(aio_control_block, aio_flags) == 56,
              "aio control block offsets");

typedef int (*aio_cancel_fn)(io_cb* cb);

// Ends every context of an address space whose last user went.
void aio_exit_mm(mm_struct* mm);
// Lets io_cancel reach a read or write the driver can cancel.
void aio_set_cancel(io_cb* cb, aio_cancel_fn cancel);

extern unsigned long aio_nr, aio_max_nr;
