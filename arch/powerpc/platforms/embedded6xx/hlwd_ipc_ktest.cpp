// The co-processor mailbox against the console model's firmware: ring
// checks, tagged calls, a backlog beyond the response ring, a stale reply,
// and the network-configuration hand-off's block.
#include <asm/mini_ipc.h>
#include <asm/mmu.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/uaccess.h>
#include <orvex/gfp.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/memblock.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/string.h>

#include "../../../../tests/ktest/log_watch.h"
#include "../../../../tests/ktest/user_program.h"
#include "hlwd-ipc.h"
#include "wii-netcfg.h"

using ktest_log::log_watch;

KTEST(hlwd_ipc, ring_checks) {
    constexpr u32 kIn = 0x13fff100, kOut = 0x13fff300;
    struct { u32 in, in_count, out, out_count; int result; } cases[] = {
        {kIn, 16, kOut, 16, 0},
        {kIn, 0, kOut, 16, -EINVAL},            // a count of 0
        {kIn, 16, kOut, 12, -EINVAL},           // not a power of two
        {kIn, 0x80000000u, kOut, 16, -EINVAL},  // larger than MEM2
        {0x10000000, 16, kOut, 16, -EINVAL},    // the kernel's memory
        {kIn, 16, 0x13fffff0, 16, -EINVAL},     // past the end of MEM2
        {kIn, 16, 0x0d000000, 16, -EINVAL},     // outside MEM2
    };
    for (auto& c : cases) KT_CHECK_EQ(mini_ipc_rings_check(c.in, c.in_count, c.out, c.out_count), c.result);
}

KTEST(hlwd_ipc, calls_backlog_and_stale_replies) {
    KT_ASSERT(mini_ipc_get());
    mini_ipc_entry r;
    KT_CHECK_EQ(mini_ipc_call(&r, 2, 3, 1, 0, nullptr), 0);
    KT_CHECK_EQ(r.args[0], 0x00010005u);
    u32 args[7] = {1, 2, 3, 4, 5, 6, 7};
    KT_CHECK_EQ(mini_ipc_send(0x00abcdef, 1, 7, args), -EINVAL);
    // 30 requests unread: 15 answered, 15 waiting for room in the
    // response ring; all come back in order.
    u32 base = mini_ipc_tag_take();
    for (u32 i = 0; i < 30; i++) KT_CHECK_EQ(mini_ipc_send(0x01000000, base + i, 0, nullptr), 0);
    for (u32 i = 0; i < 30; i++) {
        KT_CHECK_EQ(mini_ipc_recv(&r, 3), 0);
        KT_CHECK_EQ(r.tag, base + i);
    }
    r.code = 0x55;
    KT_CHECK_EQ(mini_ipc_recv(&r, 3), -ETIMEDOUT);
    KT_CHECK_EQ(r.code, 0u);
    // A stale reply is skipped while attempts remain.
    log_watch log;
    KT_CHECK_EQ(mini_ipc_send(0x00abcdef, 0xdead, 6, args), 0);
    KT_CHECK_EQ(mini_ipc_call(&r, 0x00abcdef, 3, 2, 1, args), 0);
    KT_CHECK_EQ(r.args[1], 1u);
    KT_CHECK_EQ(log.count("hlwd-ipc-mini: Got response with wrong info!"), 1);
    KT_CHECK_EQ(mini_ipc_send(0x00abcdef, 0xbeef, 0, nullptr), 0);
    KT_CHECK_EQ(mini_ipc_call(&r, 0x00abcdef, 3, 1, 0, nullptr), -ETIMEDOUT);  // one attempt only
    KT_CHECK_EQ(mini_ipc_recv(&r, 3), 0);  // the call's own reply
}

namespace {
// A hand-off block at the start of two pages reserved the way the boot
// reserves a region: the hand-off gives the first page back, the fixture
// the second.
struct netcfg_block {
    page* pg = alloc_pages(GFP_KERNEL, 1);
    unsigned long va = 0;
    phys_addr_t phys = 0;
    explicit netcfg_block(bool magic) {
        if (!pg) return;
        split_page(pg, 1);
        for (int k = 0; k < 2; k++) {
            SetPageReserved(pg + k);
            page_zone(pg + k)->managed_pages--;
            _totalram_pages--;
        }
        va = (unsigned long)page_address(pg);
        phys = __pa((void*)va);
        memset((void*)va, 0x5a, 8192);
        if (magic) memcpy((void*)va, "WIINETC", 8);
        memblock_reserve(phys, 7012);
    }
    ~netcfg_block() {
        if (!pg) return;
        memblock_phys_free(phys + 4096, 7012 - 4096);
        free_reserved_page(pg + 1);
    }
    // The part in the page that stays reserved: the first may be in use
    // again once given back.
    bool wiped() const {
        for (int k = 4096; k < 7012; k++)
            if (((u8*)va)[k]) return false;
        return ((u8*)va)[7012] == 0x5a;
    }
};

file* open_netcfg() {
    init_unlink("/ktnetcfg");
    if (init_mknod("/ktnetcfg", S_IFCHR | 0600, (10u << 20) | (u32)wii_netcfg_minor())) return (file*)ERR_PTR(-EEXIST);
    file* f = filp_open("/ktnetcfg", O_RDONLY, 0);
    init_unlink("/ktnetcfg");
    return f;
}
}  // namespace

KTEST(wii_netcfg, records_and_release) {
    KT_CHECK_EQ(wii_netcfg_handoff_record(0x13e00000, 7000), -EINVAL);
    KT_CHECK_EQ(wii_netcfg_handoff_record(0x13e00100, 7012), -EINVAL);
    {
        netcfg_block b(false);
        KT_ASSERT(b.va);
        KT_CHECK_EQ(wii_netcfg_handoff_record(b.phys, 7012), 0);
        KT_CHECK_EQ(wii_netcfg_handoff_record(b.phys, 7012), -EBUSY);
        log_watch log;
        KT_CHECK_EQ(wii_netcfg_handoff_init(), 0);
        KT_CHECK_EQ(log.count("wii-netcfg-handoff: no configuration present; handoff memory released"), 1);
        KT_CHECK(b.wiped());
        // Only the page wholly inside the block leaves the reservations.
        KT_CHECK(!memblock_is_region_reserved(b.phys, 4096));
        KT_CHECK(memblock_is_region_reserved(b.phys + 4096, 7012 - 4096));
    }
    netcfg_block b(true);
    KT_ASSERT(b.va);
    KT_CHECK_EQ(wii_netcfg_handoff_record(b.phys, 7012), 0);
    KT_CHECK_EQ(wii_netcfg_handoff_init(), 0);
    file* f = open_netcfg();
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(PTR_ERR(open_netcfg()), -EBUSY);
    filp_close(f, nullptr);
    KT_CHECK(!b.wiped());  // not read: still offered
    f = open_netcfg();
    KT_ASSERT(!IS_ERR(f));
    char buf[8];
    s64 pos = 0;
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(buf), 7005, &pos), -EINVAL);
    pos = 1;
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(buf), 7004, &pos), -EINVAL);
    {
        // The one read, into user memory; the close then wipes the block,
        // gives its first page back and removes the device.
        ktest_user::own_address_space space;
        KT_ASSERT(space.mm());
        unsigned long ua = vm_map_user_range(nullptr, 0, 8192, 3, 0x22, 0);
        pos = 0;
        KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>((char*)ua), 7004, &pos), 7004);
        pos = 0;
        KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>((char*)ua), 7004, &pos), -EINVAL);
        u8 got[2];
        KT_ASSERT(copy_from_user(got, user_ptr_from_addr<const void>(ua + 7003), 2) == 0);
        KT_CHECK_EQ(got[0], 0x5a);
        KT_CHECK_EQ(got[1], 0);
    }
    filp_close(f, nullptr);
    KT_CHECK(b.wiped());
    KT_CHECK(!memblock_is_region_reserved(b.phys, 4096));
    KT_CHECK_EQ(PTR_ERR(open_netcfg()), -ENODEV);
}
