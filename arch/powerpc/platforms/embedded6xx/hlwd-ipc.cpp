// The Hollywood IPC mailbox and the protocol of the co-processor firmware
// "mini": an information header found through the device tree, request
// and response rings of 32-byte entries in the firmware's memory, and the
// ring indexes in the mailbox registers.  The protocol polls; the
// interrupt is not used.
#include <asm/io.h>
#include <asm/mini_ipc.h>
#include <orvex/delay.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "hlwd-ipc.h"

namespace {

// The kernel writes kRegLocal: request tail in the low half, response head in the high half. It
// only reads kRegRemote, the firmware's counterpart: response tail low, request head high. Each
// side thus moves the tail of the ring it fills and the head of the ring it empties.
constexpr u32 kRegLocal = 0x00, kRegDoorbell = 0x04, kRegRemote = 0x08;
// One wait is a sleep of at least 5 ms, so 200 waits take a second or more and giving up takes 50
// seconds or more.
constexpr unsigned kWaitMs = 5, kReportEvery = 200, kGiveUp = 10001;
constexpr u32 kMem2Start = 0x10000000, kMem2End = 0x14000000;
constexpr u32 kFastPing = 0x01000000, kSlowPing = 0x00000000, kGetVersion = 0x00000002;

}  // namespace

// The in ring carries requests to the firmware and the out ring its responses. The counts are
// powers of two, so an index wraps with count - 1 as a mask. local is the kernel's copy of its own
// register and is changed together with it.
struct mini_ipc_state {
    volatile u8* header;
    u32 local;  // request tail (low half), response head (high half)
    u32 in_count, out_count;
    volatile u8* in_ring;
    volatile u8* out_ring;
    u32 next_tag;
};

struct hlwd_ipc_state {
    volatile u8* regs;
    mini_ipc_state* mini;
};

namespace {

// The one mailbox that the calls below work on; null before probe, after a failed probe and after
// removal, when they return -EINVAL or tag 0.
hlwd_ipc_state* hlwd_ipc;

u32 reg_read(hlwd_ipc_state* s, u32 off) { return in_be32(s->regs + off); }
void reg_write(hlwd_ipc_state* s, u32 off, u32 v) { out_be32(s->regs + off, v); }

// Also takes a half-built state: the structure is allocated zeroed, so a mapping that was not made
// is null and is skipped.
void mini_ipc_teardown(mini_ipc_state* m) {
    if (!m) return;
    if (m->out_ring) iounmap(m->out_ring);
    if (m->in_ring) iounmap(m->in_ring);
    if (m->header) iounmap(m->header);
    kfree(m);
}

}  // namespace

// A ring must lie in MEM2 above the memory the kernel was given: the
// firmware's own area, never the kernel's pages.
int mini_ipc_rings_check(u32 in_phys, u32 in_count, u32 out_phys, u32 out_count) {
    const struct { u32 phys, count; } rings[] = {{in_phys, in_count}, {out_phys, out_count}};
    for (auto& r : rings) {
        // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 12 & 11 is 8. The
        // cap on the count also keeps the byte size passed to ioremap within 32 bits.
        if (!r.count || (r.count & (r.count - 1)) || r.count > (kMem2End - kMem2Start) / MINI_IPC_ENTRY_BYTES)
            return -EINVAL;
        // Computed in 64 bits, since a 32-bit sum could wrap and pass the range test. The end is
        // exclusive.
        u64 end = (u64)r.phys + (u64)r.count * MINI_IPC_ENTRY_BYTES;
        if (r.phys < kMem2Start || end > kMem2End) return -EINVAL;
        // Starts at the page holding the first byte, so a ring that begins mid-page has that page
        // tested too. A ring of 16 entries at 0x13fff100 ends at 0x13fff300 and needs one look, at
        // 0x13fff000.
        for (u64 a = r.phys & ~0xfffull; a < end; a += 0x1000)
            if (memblock_is_memory((phys_addr_t)a)) return -EINVAL;
        if (memblock_is_memory((phys_addr_t)(end - 1))) return -EINVAL;
    }
    return 0;
}

// Reaches the rings in two steps: the infohdr property gives the address of a word, and that word
// gives the address of the header. The caller must already have set hlwd_ipc to s, because the
// test calls at the end find the mailbox through it. Every error return leaves s->mini null and
// the mappings made here undone.
int mini_ipc_probe(hlwd_ipc_state* s) {
    of_node* np = of_next_compatible_node(nullptr, nullptr, "fail0verflow,mini-ipc");
    if (!np) {
        printk(KERN_ERR "hlwd-ipc-mini: no fail0verflow,mini-ipc node found");
        return -ENODEV;
    }
    int len = 0;
    of_property* prop = of_find_property(np, "infohdr", &len);
    if (!prop || len != 4) {
        printk(KERN_ERR "hlwd-ipc-mini: infohdr property not found or invalid\n");
        return -ENODEV;
    }
    u32 ptr_phys = get_unaligned_be32(prop->value);
    // Uncached throughout: the co-processor writes this memory.
    volatile u8* ptr = (volatile u8*)ioremap(ptr_phys, 4);
    if (!ptr) {
        printk(KERN_ERR "hlwd-ipc-mini: memremap failed for infohdr ptr\n");
        return -ENOMEM;
    }
    u32 header_phys = in_be32(ptr);
    iounmap(ptr);
    // The 24 bytes are three magic characters, a version byte, a word not read here, then address
    // and count of the request ring and of the response ring.
    volatile u8* header = (volatile u8*)ioremap(header_phys, 24);
    if (!header) {
        printk(KERN_ERR "hlwd-ipc-mini: memremap failed for infohdr\n");
        return -ENOMEM;
    }
    if (header[0] != 'I' || header[1] != 'P' || header[2] != 'C') {
        printk(KERN_ERR "hlwd-ipc-mini: invalid MINI IPC magic");
        iounmap(header);
        return -EINVAL;
    }
    if (header[3] != 1) {
        printk(KERN_ERR "hlwd-ipc-mini: unknown IPC version %d\n", header[3]);
        iounmap(header);
        return -EINVAL;
    }
    u32 in_phys = in_be32(header + 8), in_count = in_be32(header + 12);
    u32 out_phys = in_be32(header + 16), out_count = in_be32(header + 20);
    // The header is written by the firmware, so its addresses and counts are checked before
    // anything is mapped or used as a mask.
    if (mini_ipc_rings_check(in_phys, in_count, out_phys, out_count)) {
        printk(KERN_ERR "hlwd-ipc-mini: rings outside the firmware area or with bad counts (%u, %u)\n", in_count,
               out_count);
        iounmap(header);
        return -EINVAL;
    }
    mini_ipc_state* m = (mini_ipc_state*)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m) {
        printk(KERN_ERR "hlwd-ipc-mini: state allocation failed\n");
        iounmap(header);
        return -ENOMEM;
    }
    m->header = header;
    m->in_count = in_count;
    m->out_count = out_count;
    m->in_ring = (volatile u8*)ioremap(in_phys, in_count * MINI_IPC_ENTRY_BYTES);
    if (!m->in_ring) {
        printk(KERN_ERR "hlwd-ipc-mini: failed to map in_queue at %p\n", (void*)(unsigned long)in_phys);
        mini_ipc_teardown(m);
        return -ENOMEM;
    }
    m->out_ring = (volatile u8*)ioremap(out_phys, out_count * MINI_IPC_ENTRY_BYTES);
    if (!m->out_ring) {
        printk(KERN_ERR "hlwd-ipc-mini: failed to map out_queue at %p\n", (void*)(unsigned long)out_phys);
        mini_ipc_teardown(m);
        return -ENOMEM;
    }
    // Carries on from the indexes already in the register; starting from 0 would disagree with the
    // firmware's view of the rings.
    m->local = reg_read(s, kRegLocal);
    m->next_tag = 1;
    // Has to come before the pings, as mini_ipc_call() refuses to run while mini is null.
    s->mini = m;
    printk(KERN_INFO "hlwd-ipc-mini: initial in tail: %d, out head: %d\n", m->local & 0xffff, m->local >> 16);

    // The results are only logged: a ping that fails or times out does not fail the probe.
    printk(KERN_INFO "hlwd-ipc-mini: running trivial tests:\n");
    mini_ipc_entry resp;
    int r = mini_ipc_call(&resp, kFastPing, 3, 1, 0, nullptr);
    printk(KERN_INFO "hlwd-ipc-mini:  * fast ping: %d\n", r);
    r = mini_ipc_call(&resp, kSlowPing, 3, 1, 0, nullptr);
    printk(KERN_INFO "hlwd-ipc-mini:  * slow ping: %d\n", r);
    r = mini_ipc_call(&resp, kGetVersion, 3, 1, 0, nullptr);
    printk(KERN_INFO "hlwd-ipc-mini:  * getvers: %d (version: 0x%08x)\n", r, resp.args[0]);
    return 0;
}

hlwd_ipc_state* mini_ipc_get() { return hlwd_ipc; }

u32 mini_ipc_tag_take() {
    mini_ipc_state* m = hlwd_ipc ? hlwd_ipc->mini : nullptr;
    if (!m) return 0;
    u32 tag = m->next_tag++;
    // After 0xffffffff the counter wraps to 0 and is moved on to 1, so 0 is never handed out as a
    // tag and can mean that there is no mailbox.
    if (!m->next_tag) m->next_tag = 1;
    return tag;
}

// Queues one request and returns without waiting for its response. It sleeps while the ring is
// full, so it must not be called from atomic context.
int mini_ipc_send(u32 code, u32 tag, int argc, const u32* args) {
    hlwd_ipc_state* s = hlwd_ipc;
    if (!s || !s->mini || argc < 0 || argc > MINI_IPC_MAX_ARGS) return -EINVAL;
    mini_ipc_state* m = s->mini;
    u32 mask = m->in_count - 1;
    u32 tail = m->local & 0xffff;
    u32 next = (tail + 1) & mask;
    // One slot stays empty, because equal head and tail mean an empty ring: 16 entries hold at
    // most 15 requests. With the tail at 15, next is 0, and the ring is full while the firmware's
    // head is still 0.
    if ((reg_read(s, kRegRemote) >> 16) == next) {
        printk(KERN_WARNING "hlwd-ipc-mini: in queue full, this might be bad...\n");
        for (unsigned waits = 1; (reg_read(s, kRegRemote) >> 16) == next; waits++) {
            if (waits == kGiveUp) {
                printk(KERN_CRIT
                       "hlwd-ipc-mini: abandoning all hope for submitting this request, Starlet is locked up; please "
                       "reboot the system to restore functionality.\n");
                return -ETIMEDOUT;
            }
            msleep(kWaitMs);
            // The first report comes at wait 400, about two seconds in, since 200 itself is
            // excluded.
            if (waits > kReportEvery && waits % kReportEvery == 0)
                printk(KERN_ERR "hlwd-ipc-mini: Starlet is probably stuck!  Still waiting on inhead %d != %d\n",
                       reg_read(s, kRegRemote) >> 16, next);
        }
    }
    // The entry is written in full before the new tail is published, or the firmware could read a
    // half-written request. Argument words beyond argc keep what the slot held before.
    volatile u8* e = m->in_ring + tail * MINI_IPC_ENTRY_BYTES;
    out_be32(e, code);
    out_be32(e + 4, tag);
    for (int i = 0; i < argc; i++) out_be32(e + 8 + 4 * i, args[i]);
    // Only the low half changes, since the high half is the response head that mini_ipc_recv()
    // owns. With head 3 and tail 15 of 16, 0x0003000f becomes 0x00030000.
    m->local = (m->local & 0xffff0000) | next;
    reg_write(s, kRegLocal, (reg_read(s, kRegLocal) & 0xffff0000) | next);
    reg_write(s, kRegDoorbell, 1);
    return 0;
}

// Takes the next response, whichever request it belongs to, polling with sleeps. A wait_limit of 2
// or more ends the wait after that many sleeps, so 3 is about 15 ms; 1 or less means the full
// kGiveUp. On such a timeout the entry is zeroed.
int mini_ipc_recv(mini_ipc_entry* out, int wait_limit) {
    hlwd_ipc_state* s = hlwd_ipc;
    if (!s || !s->mini) return -EINVAL;
    mini_ipc_state* m = s->mini;
    u32 mask = m->out_count - 1;
    for (unsigned waits = 0;;) {
        u32 head = m->local >> 16;
        u32 tail = reg_read(s, kRegRemote) & 0xffff;
        if (tail != head) {
            volatile u8* e = m->out_ring + head * MINI_IPC_ENTRY_BYTES;
            u32* w = (u32*)out;
            // Copies all 32 bytes of the slot, which is why mini_ipc_entry has to be eight words
            // long.
            for (int i = 0; i < 8; i++) w[i] = in_be32(e + 4 * i);
            head = (head + 1) & mask;
            m->local = (head << 16) | (m->local & 0xffff);
            // Moving the head gives the slot back to the firmware, so it follows the copy.
            reg_write(s, kRegLocal, (head << 16) | (reg_read(s, kRegLocal) & 0xffff));
            return 0;
        }
        msleep(kWaitMs);
        waits++;
        if (waits > kReportEvery && waits % kReportEvery == 0)
            printk(KERN_WARNING "hlwd-ipc-mini: Starlet might be stuck!  Still waiting on outtail %d == %d\n", tail,
                   head);
        bool limited = wait_limit > 1 && waits >= (unsigned)wait_limit;
        if (waits == kGiveUp || limited) {
            // A limit set by the caller is an expected outcome and passes without the lock-up
            // message.
            if (!limited)
                printk(KERN_CRIT
                       "hlwd-ipc-mini: abandoning all hope for receiving this request, Starlet is locked up; please "
                       "reboot the system to restore functionality.\n");
            memset(out, 0, sizeof(*out));
            return -ETIMEDOUT;
        }
    }
}

// attempts counts responses looked at, not sleeps. A response with another code or tag is consumed
// and dropped; with attempts at 1 the first such one ends in -ETIMEDOUT, and out then still holds
// it instead of zeros.
int mini_ipc_recv_tagged(mini_ipc_entry* out, u32 code, u32 tag, int wait_limit, int attempts) {
    for (;;) {
        int err = mini_ipc_recv(out, wait_limit);
        if (err) return err;
        if (out->code == code && out->tag == tag) return 0;
        printk(KERN_WARNING
               "hlwd-ipc-mini: Got response with wrong info!  Expecting: code=%d, tag=%d; Received: code=%d, tag=%d\n",
               code, tag, out->code, out->tag);
        if (--attempts <= 0) return -ETIMEDOUT;
    }
}

int mini_ipc_call(mini_ipc_entry* out, u32 code, int wait_limit, int attempts, int argc, const u32* args) {
    hlwd_ipc_state* s = hlwd_ipc;
    if (!s || !s->mini) return -EINVAL;
    // The tag is only read here and moves on after a matching response, so a call that fails
    // leaves its tag for the next one.
    u32 tag = s->mini->next_tag;
    int err = mini_ipc_send(code, tag, argc, args);
    if (err) return err;
    err = mini_ipc_recv_tagged(out, code, tag, wait_limit, attempts);
    if (!err) mini_ipc_tag_take();
    return err;
}

namespace {

int hlwd_ipc_probe(platform_dev* pdev) {
    resource* mem = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    volatile u8* regs = mem ? (volatile u8*)ioremap(mem->start, mem->end - mem->start + 1) : nullptr;
    if (!regs) {
        printk(KERN_ERR "no io memory range found (%d)\n", -ENOMEM);
        return -ENOMEM;
    }
    resource* irq = platform_resource_by_type(pdev, IORESOURCE_IRQ, 0);
    printk(KERN_INFO "hlwd-ipc: got address: %p, IRQ %d\n", (void*)regs, irq ? (int)irq->start : 0);
    hlwd_ipc_state* s = (hlwd_ipc_state*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) {
        iounmap(regs);
        return -ENOMEM;
    }
    s->regs = regs;
    dev_set_drvdata(&pdev->dev, s);
    // Published before mini_ipc_probe(), whose test calls go through this pointer, and withdrawn
    // on failure before the state is freed.
    hlwd_ipc = s;
    int err = mini_ipc_probe(s);
    if (err) {
        hlwd_ipc = nullptr;
        mini_ipc_teardown(s->mini);
        kfree(s);
        iounmap(regs);
        return err;
    }
    return 0;
}

void hlwd_ipc_remove(platform_dev* pdev) {
    hlwd_ipc_state* s = (hlwd_ipc_state*)dev_get_drvdata(&pdev->dev);
    // Withdrawn first, so that a later mini_ipc_get() does not return the state being freed. The
    // registers are unmapped before s goes, as s holds their address.
    if (hlwd_ipc == s) hlwd_ipc = nullptr;
    mini_ipc_teardown(s->mini);
    iounmap(s->regs);
    kfree(s);
}

const of_match_entry hlwd_ipc_ids[] = {{.compatible = "nintendo,hollywood-ipc"}, {}};

platform_drv hlwd_ipc_driver = {
    .probe = hlwd_ipc_probe,
    .remove = hlwd_ipc_remove,
    .driver = {.name = "hlwd-ipc", .of_match_table = hlwd_ipc_ids},
};

int hlwd_ipc_init() {
    printk(KERN_INFO "%s loading\n", "Nintendo Wii \"Hollywood\" IPC support");
    return platform_driver_register(&hlwd_ipc_driver);
}
device_initcall(hlwd_ipc_init);

}  // namespace
