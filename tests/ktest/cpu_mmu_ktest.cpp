// The running processor and the memory map the MMU set-up built.
#include <asm/cputable.h>
#include <asm/io.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

// Compares live register contents, CPU table lookups, address translations and generated text with
// fixed values, so the cases pass only on a 750CL with this memory layout. The lookup and MEM2
// cases change shared state and put it back before they end, which keeps the cases independent of
// each other. The text cases search or compare strings that other kernel code builds.
KTEST(cpu_mmu, identified_as_750cl) {
    KT_ASSERT(cur_cpu_spec != nullptr);
    // The mask drops the revision bits that may vary: 0x00087102 becomes 0x00087000.
    KT_CHECK_EQ(mfspr(SPRN_PVR) & 0xfffff0e0, 0x00087000ul);
    KT_CHECK_STREQ(cur_cpu_spec->cpu_name, "750CL");
    KT_CHECK_STREQ(cur_cpu_spec->platform, "ppc750");
    KT_CHECK_EQ(cur_cpu_features, 0x8401a008u);
    KT_CHECK(mfspr(SPRN_HID0) & HID0_ICE);
    KT_CHECK(mfspr(SPRN_HID0) & HID0_DCE);
    KT_CHECK(mfspr(SPRN_HID4) & HID4_SBE);
}

KTEST(cpu_mmu, table_lookup) {
    // cpu_identify rewrites this shared copy, so it is saved by value and restored last.
    cpu_spec saved = cur_cpu_spec_copy;
    static const struct {
        u32 pvr;
        const char* name;
    } cases[] = {{0x00087102, "750CL"}, {0x00083214, "Gekko"}, {0x00083410, "Gekko"},
                 {0x12345678, "(generic PPC)"}, {0x00084202, "740/750"}};
    for (auto& c : cases) KT_CHECK_STREQ(cpu_identify(0, c.pvr)->cpu_name, c.name);
    // A second identification that selects a row without counters keeps them.
    cpu_identify(0, 0x00087102);
    cpu_identify(0, 0x12345678);
    KT_CHECK_EQ(cur_cpu_spec_copy.num_pmcs, 4u);
    KT_CHECK_EQ(cur_cpu_spec_copy.pmc_type, 1u);
    cur_cpu_spec_copy = saved;
}

KTEST(cpu_mmu, linear_map_covers_mem1_and_mem2) {
    KT_CHECK_EQ(bat_virt_to_phys(0xc0000000), 0ul);
    KT_CHECK_EQ(bat_virt_to_phys(0xc17ffffc), 0x017ffffcul);
    KT_CHECK_EQ(bat_virt_to_phys(0xd0000000), 0x10000000ul);
    KT_CHECK_EQ(bat_phys_to_virt(0x10000040), 0xd0000040ul);
    KT_CHECK_EQ(htab.size, 128ul * 1024);
    // The low nine bits hold the table size in 64 KiB units minus one: 128 KiB gives 1.
    KT_CHECK_EQ(htab.sdr1 & 0x1ff, 1ul);
    KT_CHECK_EQ(mfspr(SPRN_SDR1), htab.sdr1);
    // A word in MEM2 through the linear map.
    volatile u32* p = (volatile u32*)0xd0100000;
    u32 old = *p;
    *p = 0x5a5a1234;
    KT_CHECK_EQ(*p, 0x5a5a1234u);
    *p = old;
}

KTEST(cpu_mmu, ioremap) {
    // The allocators run by now, so device ranges go to the vmalloc area.
    volatile u8* gpio = (volatile u8*)ioremap(0x0d8000c0, 0x40);
    KT_ASSERT(gpio != nullptr);
    KT_CHECK((unsigned long)gpio >= 0xc0000000ul + lowmem_end_addr);
    // Mapping works on whole pages, so the offset within the page must be carried over.
    KT_CHECK_EQ((unsigned long)gpio & 0xfff, 0xc0ul);
    KT_CHECK_EQ(in_be32(gpio + 0x3c), in_be32(gpio + 0x3c));  // readable through the mapping
    iounmap(gpio);
    KT_CHECK(ioremap(0x0d000000, 0) == nullptr);                          // empty range: no mapping
    // The block puts 0x0d000000 at 0xfffe0000, so offset 0x6800 gives 0xfffe6800.
    KT_CHECK_EQ((unsigned long)ioremap(0x0d006800, 0x40), 0xfffe6800ul);  // inside BAT 1
    KT_CHECK_EQ((unsigned long)ioremap(0x0d01f000, 0x1000), 0xfffff000ul);  // BAT 1's last page
    KT_CHECK_EQ(bat_phys_to_virt(0x0d01ffff), 0xfffffffful);
    KT_CHECK(ioremap(0x00100000, 0x1000) == nullptr);                     // RAM is refused
    KT_CHECK(ioremap(0x10000000, 0x1000) == nullptr);
}

extern "C" const char* arch_description_get();

KTEST(cpu_mmu, description_names_the_processor) {
    const char* d = arch_description_get();
    bool found = false;
    // A mismatch at the terminator ends strncmp, so starting near the end reads nothing past it.
    for (const char* p = d; *p && !found; ++p) found = !strncmp(p, "750CL 0x0008 ", 13);
    KT_CHECK(found);
}

#include <orvex/seq_buf.h>
extern "C" void cpuinfo_show(seq_buf* s);

KTEST(cpu_mmu, cpuinfo_text) {
    static char buf[512];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    cpuinfo_show(&s);
    const char* t = seq_buf_str(&s);
    // The revision comes from the low half of the PVR: in 0x7102, 0x71 is 113 and 0x02 is 2.
    static const char head[] = "processor\t: 0\ncpu\t\t: 750CL\nclock\t\t: 729.000000MHz\n"
                               "revision\t: 113.2 (pvr 0008 7102)\n";
    KT_CHECK(!strncmp(t, head, sizeof(head) - 1));
    if (strncmp(t, head, sizeof(head) - 1)) ktest_diag("%s", t);
    bool mem = false;
    // The 20 characters include the newline, so a longer number does not match.
    for (const char* p = t; *p && !mem; ++p) mem = !strncmp(p, "timebase\t: 60750000\n", 20);
    KT_CHECK(mem);
}
