#include <orvex/crash_info.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kexec.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/of.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <asm/mmu.h>

#include "../fs/proc/proc_ktest.h"
#include "../tests/ktest/user_program.h"

extern "C" char _end[];

namespace {

constexpr unsigned long kDest = 0x00c00000;

// Segments and their buffers in the data page, as a caller passes them.
long load(const kexec_segment* segs, unsigned long nr, unsigned long flags) {
    u32* page = ktest_user::data();
    memcpy(page, segs, nr * sizeof(kexec_segment));
    auto* user = (char*)ktest_user::map_data_for_kernel();
    long r = ktest_user::call(kexec_syscall_load, kDest, nr, (unsigned long)user, flags);
    ktest_user::unmap_data_for_kernel();
    return r;
}

// A user buffer inside the data page.
const void* user_buffer(unsigned offset) { return (const void*)(ktest_user::kData + offset); }

long write_setting(const char* name, const char* text) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long r = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return r;
}

}  // namespace

KTEST(kexec, segment_checks_load_and_unload) {
    const struct {
        unsigned long nr;
        unsigned long flags;
        kexec_segment segs[2];
        long result;
    } cases[] = {
        {1, 0x2, {{nullptr, 0, kDest, 0x1000}}, -EINVAL},                     // a refused flag
        {1, 21u << 16, {{nullptr, 0, kDest, 0x1000}}, -EINVAL},               // another architecture
        {17, 0, {}, -EINVAL},                                                 // too many segments
        {1, 0, {{nullptr, 0, 0x1001, 0x1000}}, -EADDRNOTAVAIL},               // unaligned start
        {1, 0, {{nullptr, 0, kDest, 0x800}}, -EADDRNOTAVAIL},                 // unaligned end
        {2, 0, {{nullptr, 0, kDest, 0x2000}, {nullptr, 0, kDest + 0x1000, 0x2000}}, -EINVAL},  // overlap
        {1, 0, {{user_buffer(0x800), 0x2000, kDest, 0x1000}}, -EINVAL},       // buffer past its destination
        {1, 0, {{nullptr, 0, 0x10000000, 0x03000000}}, -EINVAL},              // more than half the memory
        // Destinations that are no memory: past it, the gap after MEM1, a
        // range running off MEM1's end, the firmware's top of MEM2.
        {1, 0, {{nullptr, 0, 0x30000000, 0x1000}}, -EADDRNOTAVAIL},
        {1, 0, {{nullptr, 0, 0x01800000, 0x1000}}, -EADDRNOTAVAIL},
        {1, 0, {{nullptr, 0, 0x017ff000, 0x2000}}, -EADDRNOTAVAIL},
        {2, 0, {{nullptr, 0, kDest, 0x1000}, {nullptr, 0, 0x13e7f000, 0x2000}}, -EADDRNOTAVAIL},
        {1, 0, {{nullptr, 0, 0x13e7f000, 0x1000}}, 0},                        // MEM2's last page
        {1, 0, {{nullptr, 0, 0x017ff000, 0x1000}}, 0},                        // MEM1's last page
        {1, KEXEC_ARCH_PPC, {{user_buffer(0x800), 16, kDest, 0x2000}}, 0},
    };
    char* payload = (char*)ktest_user::data() + 0x800;
    for (int i = 0; i < 16; i++) payload[i] = (char)('a' + i);
    for (const auto& c : cases) KT_CHECK_EQ(load(c.segs, c.nr, c.flags), c.result);
    KT_ASSERT(kexec_image_loaded());
    // The buffer's bytes land at the start of the destination, zeros after.
    char* mapped = (char*)kexec_segment_map(kexec_image, 0);
    KT_ASSERT(mapped);
    KT_CHECK(!memcmp(mapped, "abcdefghijklmnop", 16));
    bool zero = true;
    for (unsigned i = 16; i < 0x2000; i++) zero &= mapped[i] == 0;
    KT_CHECK(zero);
    vunmap(mapped);
    // The control page lies off every destination.
    unsigned long control = page_to_phys(kexec_image->control_code_page);
    KT_CHECK(control + PAGE_SIZE <= kDest || control >= kDest + 0x2000);
    // No segments unloads.
    KT_CHECK_EQ(load(nullptr, 0, 0), 0l);
    KT_CHECK(!kexec_image_loaded());
    KT_CHECK_EQ(kexec_reboot(), -EINVAL);
}

KTEST(kexec, entry_list_runs_through_indirection_pages) {
    static u32 marker = 0x4b455843;
    const kexec_segment segs[] = {{&marker, 4, kDest, 0x401000}, {&marker, 4, kDest + 0x402000, 0x1000}};
    KT_ASSERT(kexec_load_kernel_segments(kDest, 2, segs, 0) == 0);
    unsigned indirections = 0, sources = 0, destinations = 0;
    kexec_entry_t* ptr = &kexec_image->head;
    kexec_entry_t e = 0;
    unsigned long dest = 0;
    bool off_destinations = true, marker_at_end = false;
    while ((e = *ptr) && !(e & IND_DONE)) {
        if (e & IND_DESTINATION) destinations++, dest = e & PAGE_MASK;
        if (e & IND_SOURCE) {
            sources++;
            unsigned long src = e & PAGE_MASK;
            // A source is either off every destination or already in place.
            bool in_range = (src >= kDest && src < kDest + 0x401000) || (src >= kDest + 0x402000 && src < kDest + 0x403000);
            off_destinations &= !in_range || src == dest;
            if (dest == kDest + 0x402000) marker_at_end = *(u32*)__va(src) == 0x4b455843;
            dest += PAGE_SIZE;
        }
        if (e & IND_INDIRECTION) indirections++;
        ptr = (e & IND_INDIRECTION) ? (kexec_entry_t*)__va(e & PAGE_MASK) : ptr + 1;
    }
    KT_CHECK(e & IND_DONE);
    KT_CHECK_EQ(destinations, 2u);
    KT_CHECK_EQ(sources, 0x402u);
    KT_CHECK_EQ(indirections, 2u);  // the head's and one in the middle
    KT_CHECK(off_destinations);
    KT_CHECK(marker_at_end);
    KT_CHECK_EQ(kexec_load_kernel_segments(0, 0, nullptr, 0), 0l);
    KT_CHECK(!kexec_image_loaded());
}

KTEST(kexec, load_limits_only_go_down) {
    KT_ASSERT(proc_kt::mount_proc());
    const kexec_segment seg = {user_buffer(0x800), 16, kDest, 0x1000};
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/kexec_load_limit_reboot"), 3l);
    KT_CHECK_STREQ(proc_kt::text, "-1\n");
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_disabled", "0"), (long)-EINVAL);
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_limit_reboot", "3"), 1l);
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_limit_reboot", "5"), (long)-EINVAL);
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_limit_reboot", "-1"), (long)-EINVAL);
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_limit_reboot", "2"), 1l);
    KT_CHECK_EQ(load(&seg, 1, 0), 0l);
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/kexec_load_limit_reboot"), 2l);
    KT_CHECK_STREQ(proc_kt::text, "1\n");
    KT_CHECK_EQ(write_setting("/proc/sys/kernel/kexec_load_limit_reboot", "1"), (long)-EINVAL);
    KT_CHECK_EQ(load(nullptr, 0, 0), 0l);  // the unload counts too
    KT_CHECK_EQ(load(&seg, 1, 0), (long)-EPERM);
    KT_CHECK(!kexec_image_loaded());
    // The panic limit is its own.
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/kexec_load_limit_panic"), 3l);
    KT_CHECK_STREQ(proc_kt::text, "-1\n");
}

KTEST(kexec, crash_information_note) {
    const char* lines[] = {"OSRELEASE=7.2.3-wii+\n",          "PAGESIZE=4096\n",
                           "SYMBOL(_stext)=c0000000\n",       "OFFSET(cpu_spec.cpu_features)=12\n",
                           "OFFSET(cpu_spec.mmu_features)=24\n", "NUMBER(RADIX_MMU)=0\n",
                           "KERNELOFFSET=0\n",                "SIZE(page)=32\n",
                           "LENGTH(free_area.free_list)=4\n", "SYMBOL(prb)="};
    for (const char* l : lines) KT_CHECK(strstr(vmcoreinfo_data, l));
    const char* id = strstr(vmcoreinfo_data, "BUILD-ID=");
    KT_ASSERT(id);
    const char* line = id;
    unsigned digits = 0;
    bool nonzero = false;
    for (id += 9; *id != '\n'; id++) digits++, nonzero |= *id != '0';
    KT_CHECK_EQ(digits, 40u);
    KT_CHECK(nonzero);
    // The host compares it with the image's own build-id note.
    ktest_diag("vmcoreinfo %.*s", int(id - line), line);
    // One note named "VMCOREINFO" holding the text, then an empty note.
    const u32* n = vmcoreinfo_note;
    KT_CHECK_EQ(n[0], 11u);
    KT_CHECK_EQ(n[1], (u32)vmcoreinfo_size);
    KT_CHECK_EQ(n[2], 0u);
    KT_CHECK(!memcmp(n + 3, "VMCOREINFO\0\0", 12));
    KT_CHECK(!memcmp(n + 6, vmcoreinfo_data, vmcoreinfo_size));
    const u32* tail = n + 6 + (vmcoreinfo_size + 3) / 4;
    KT_CHECK(!tail[0] && !tail[1] && !tail[2]);
    KT_CHECK_EQ(vmcoreinfo_note_physical(), __pa(vmcoreinfo_note));
}

KTEST(kexec, chosen_names_the_image_end) {
    of_node* chosen = of_node_by_path("/chosen");
    KT_ASSERT(chosen);
    u32 end = 0;
    KT_CHECK_EQ(of_property_read_u32_at(chosen, "orvex,kernel-end", 0, &end), 0);
    KT_CHECK_EQ((unsigned long)end, __pa(_end));
    KT_CHECK_EQ(end & (PAGE_SIZE - 1), 0u);
}

// A stand-in for a second kernel, entered in real mode at kDest: it checks
// its entry register, the zeros at the end of its segment and the marker
// of the segment after it, then powers the machine off (restarts it when a
// check fails).
__asm__(R"(
    .text
    .balign 4
kexec_ktest_image:
    lis     %r6, 0x00c0
    cmpw    %r4, %r6
    bne     1f
    addis   %r7, %r4, 0x40
    lwz     %r8, 0x0ffc(%r7)
    cmpwi   %r8, 0
    bne     1f
    lwz     %r8, 0x2000(%r7)
    lis     %r9, 0x4b45
    ori     %r9, %r9, 0x5843
    cmpw    %r8, %r9
    bne     1f
    lis     %r3, 0x0d80
    li      %r0, -3
    lwz     %r5, 0xfc(%r3)
    and     %r5, %r5, %r0
    stw     %r5, 0xfc(%r3)
    sync
    lwz     %r5, 0xe4(%r3)
    ori     %r5, %r5, 2
    stw     %r5, 0xe4(%r3)
    sync
    lwz     %r5, 0xe0(%r3)
    ori     %r5, %r5, 2
    stw     %r5, 0xe0(%r3)
    sync
2:  b       2b
1:  lis     %r3, 0x0d80
    li      %r0, -2
    lwz     %r5, 0x194(%r3)
    and     %r5, %r5, %r0
    stw     %r5, 0x194(%r3)
    sync
3:  b       3b
kexec_ktest_image_end:
    .previous
)");
extern "C" const char kexec_ktest_image[], kexec_ktest_image_end[];

// Loads the stand-in across two segments (the first long enough for an
// indirection page) and reboots into it.
KTEST(manual_kexec, jump_into_a_loaded_image) {
    static u32 marker = 0x4b455843;
    const kexec_segment segs[] = {
        {kexec_ktest_image, (size_t)(kexec_ktest_image_end - kexec_ktest_image), kDest, 0x401000},
        {&marker, 4, kDest + 0x402000, 0x1000}};
    KT_ASSERT(kexec_load_kernel_segments(kDest, 2, segs, 0) == 0);
    kexec_reboot();
    KT_CHECK(false);
}
