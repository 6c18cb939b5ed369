// Processor identification and the per-processor set-up routines.  These
// run before the image is at its link address with translation off, so
// every global is reached through the relocation offset.
#include <asm/cputable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <orvex/compiler.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

extern "C" void feature_fixups_apply_early(unsigned long offset);
extern "C" void fp_state_load(const void* area);

template <typename T> static inline T* reloc(T* p, unsigned long offset) {
    return (T*)((unsigned long)p + offset);
}

static int machine_check_generic(void*) { return 0; }

static void cpu_setup_603(unsigned long, const cpu_spec*);
static void cpu_setup_604(unsigned long, const cpu_spec*);
static void cpu_setup_750(unsigned long, const cpu_spec*);
static void cpu_setup_750cx(unsigned long, const cpu_spec*);
static void cpu_setup_gekko(unsigned long, const cpu_spec*);
static void cpu_setup_750cl(unsigned long, const cpu_spec*);
static void cpu_setup_750fx(unsigned long, const cpu_spec*);
static void cpu_setup_74xx(unsigned long, const cpu_spec*);

#define ROW(name, mask, value, cpu, user, mmu, pmcs, pmct, setup, plat)                       \
    {mask, value, name, cpu, user, 0, mmu, 32, 32, 0, pmcs, pmct, setup, nullptr, plat,         \
     machine_check_generic, 0}

extern "C" const cpu_spec cpu_specs[37] = {
    ROW("603", 0xffff0000, 0x00030000, 0x04010108, 0x8c000001, 0, 0, 0, cpu_setup_603, "ppc603"),
    ROW("603e", 0xffff0000, 0x00060000, 0x04010108, 0x8c000001, 0, 0, 0, cpu_setup_603, "ppc603"),
    ROW("603ev", 0xffff0000, 0x00070000, 0x04010108, 0x8c000001, 0, 0, 0, cpu_setup_603, "ppc603"),
    ROW("82xx", 0x7fff0000, 0x00810000, 0x00010100, 0x8c000000, 0, 0, 0, cpu_setup_603, "ppc603"),
    ROW("G2_LE", 0x7fff0000, 0x00820000, 0x00010108, 0x8c000000, 0x00010000, 0, 0, cpu_setup_603, "ppc603"),
    ROW("604", 0xffff0000, 0x00040000, 0x04000000, 0x8c000001, 1, 2, 0, cpu_setup_604, "ppc604"),
    ROW("604e", 0xfffff000, 0x00090000, 0x04000000, 0x8c000001, 1, 4, 0, cpu_setup_604, "ppc604"),
    ROW("604r", 0xffff0000, 0x00090000, 0x04000000, 0x8c000001, 1, 4, 0, cpu_setup_604, "ppc604"),
    ROW("604ev", 0xffff0000, 0x000a0000, 0x04000000, 0x8c000001, 1, 4, 0, cpu_setup_604, "ppc604"),
    ROW("740/750", 0xffffffff, 0x00084202, 0x04012008, 0x8c000001, 1, 4, 0, cpu_setup_750, "ppc750"),
    ROW("750CX", 0xfffffff0, 0x00080100, 0x0401a008, 0x8c000001, 1, 4, 0, cpu_setup_750cx, "ppc750"),
    ROW("750CX", 0xfffffff0, 0x00082200, 0x0401a008, 0x8c000001, 1, 4, 1, cpu_setup_750cx, "ppc750"),
    ROW("750CXe", 0xfffffff0, 0x00082210, 0x0401a008, 0x8c000001, 1, 4, 1, cpu_setup_750cx, "ppc750"),
    ROW("Gekko", 0xffffffff, 0x00083214, 0x8401a008, 0x8c000001, 1, 4, 1, cpu_setup_gekko, "ppc750"),
    ROW("Gekko", 0xffffffff, 0x00083410, 0x8401a008, 0x8c000001, 1, 4, 1, cpu_setup_gekko, "ppc750"),
    ROW("750CL", 0xfffff0e0, 0x00087000, 0x8401a008, 0x8c000001, 0x00010001, 4, 1, cpu_setup_750cl, "ppc750"),
    ROW("745/755", 0xfffff000, 0x00083000, 0x0401a008, 0x8c000001, 1, 4, 1, cpu_setup_750, "ppc750"),
    ROW("750FX", 0xffffff00, 0x70000100, 0x0461a008, 0x8c000001, 1, 4, 1, cpu_setup_750, "ppc750"),
    ROW("750FX", 0xffffffff, 0x70000200, 0x0441a008, 0x8c000001, 1, 4, 1, cpu_setup_750, "ppc750"),
    ROW("750FX", 0xffff0000, 0x70000000, 0x0421a008, 0x8c000001, 0x00010001, 4, 1, cpu_setup_750fx, "ppc750"),
    ROW("750GX", 0xffff0000, 0x70020000, 0x0421a008, 0x8c000001, 0x00010001, 4, 1, cpu_setup_750fx, "ppc750"),
    ROW("740/750", 0xffff0000, 0x00080000, 0x0401a008, 0x8c000001, 1, 4, 1, cpu_setup_750, "ppc750"),
    ROW("7400 (1.1)", 0xffffffff, 0x000c1101, 0x04012008, 0x8c000001, 1, 4, 3, cpu_setup_74xx, "ppc7400"),
    ROW("7400", 0xffff0000, 0x000c0000, 0x0401a008, 0x8c000001, 1, 4, 3, cpu_setup_74xx, "ppc7400"),
    ROW("7410", 0xffff0000, 0x800c0000, 0x0401a008, 0x8c000001, 1, 4, 3, cpu_setup_74xx, "ppc7400"),
    ROW("7450", 0xffffffff, 0x80000200, 0x25046000, 0x8c000001, 1, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7450", 0xffffffff, 0x80000201, 0x251c6008, 0x8c000001, 1, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7450", 0xffff0000, 0x80000000, 0x25146008, 0x8c000001, 1, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7455", 0xffffff00, 0x80010100, 0x25046000, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7455", 0xffffffff, 0x80010200, 0x251c6008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7455", 0xffff0000, 0x80010000, 0x25146008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7447/7457", 0xffffffff, 0x80020100, 0x27146008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7447/7457", 0xffffffff, 0x80020101, 0x27146008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7447/7457", 0xffff0000, 0x80020000, 0x25146008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7447A", 0xffff0000, 0x80030000, 0x25106008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("7448", 0xffff0000, 0x80040000, 0x24106008, 0x8c000001, 0x00010001, 6, 3, cpu_setup_74xx, "ppc7450"),
    ROW("(generic PPC)", 0, 0, 0, 0x8c000000, 1, 0, 0, nullptr, "ppc603"),
};

extern "C" {
cpu_spec cur_cpu_spec_copy;
cpu_spec* cur_cpu_spec;
const char* powerpc_base_platform;
u32 cur_cpu_features, cur_mmu_features;
}

extern "C" const cpu_spec* cpu_identify(unsigned long offset, u32 pvr) {
    const cpu_spec* table = reloc(cpu_specs, offset);
    const cpu_spec* s = table;
    while (((pvr & s->pvr_mask) != s->pvr_value)) ++s;  // the last row matches everything
    cpu_spec* t = reloc(&cur_cpu_spec_copy, offset);
    u32 old_pmcs = t->num_pmcs, old_type = t->pmc_type;
    const u32* src = (const u32*)s;
    u32* dst = (u32*)t;
    for (unsigned i = 0; i < sizeof(cpu_spec) / 4; i++) dst[i] = src[i];
    if (old_pmcs && !s->num_pmcs) {
        t->num_pmcs = old_pmcs;
        t->pmc_type = old_type;
    }
    *reloc(&cur_cpu_spec, offset) = &cur_cpu_spec_copy;
    const char** plat = reloc(&powerpc_base_platform, offset);
    if (!*plat) *plat = s->platform;
    return &cur_cpu_spec_copy;
}

extern "C" unsigned long early_cpu_setup(unsigned long offset) {
    cpu_identify(offset, mfspr(SPRN_PVR));
    feature_fixups_apply_early(offset);
    return 0xc0000000ul + offset;
}

extern "C" void cpu_setup_call(unsigned long offset) {
    cpu_spec* s = reloc(&cur_cpu_spec_copy, offset);
    if (s->cpu_setup) {
        cpu_setup_t fn = (cpu_setup_t)((unsigned long)s->cpu_setup + offset);
        fn(offset, s);
    }
}

// ---- the set-up steps ----

static const u64 fp_zero_block[33] = {};

static void fp_registers_init(unsigned long offset) {
    mtmsr(mfmsr() | MSR_FP);
    fp_state_load(reloc(fp_zero_block, offset));
    mtmsr(mfmsr() & ~(unsigned long)MSR_FP);
}

static void caches_enable() {
    unsigned long hid0 = mfspr(SPRN_HID0);
    unsigned long inval = HID0_ICFI | ((hid0 & HID0_DCE) ? 0 : HID0_DCI);
    sync();
    mtspr(SPRN_HID0, hid0 | HID0_ICE | HID0_DCE | inval);
    sync();
    mtspr(SPRN_HID0, hid0 | HID0_ICE | HID0_DCE);
    isync();
}

static void hid0_tune_750() {
    unsigned long hid0 = mfspr(SPRN_HID0);
    hid0 |= 0x8c;
    hid0 &= ~(0x20ul | 0x00100000ul | 0x200ul);
    sync();
    mtspr(SPRN_HID0, hid0);
    isync();
    mtspr(SPRN_ICTC, 0);
}

static void gqrs_clear() {
    mtspr(SPRN_GQR0 + 0, 0);
    mtspr(SPRN_GQR0 + 1, 0);
    mtspr(SPRN_GQR0 + 2, 0);
    mtspr(SPRN_GQR0 + 3, 0);
    mtspr(SPRN_GQR0 + 4, 0);
    mtspr(SPRN_GQR0 + 5, 0);
    mtspr(SPRN_GQR0 + 6, 0);
    mtspr(SPRN_GQR0 + 7, 0);
}

static void hid0_hid2_adjust() {
    unsigned long hid0 = mfspr(SPRN_HID0);
    hid0 = (hid0 & ~0x00100264ul) | 0x00010000ul;
    sync();
    mtspr(SPRN_HID0, hid0);
    isync();
    mtspr(SPRN_HID2, mfspr(SPRN_HID2) & ~0x40000000ul);
}

static void cpu_setup_603(unsigned long offset, const cpu_spec*) {
    mtspr(SPRN_SPRG4, 0);
    fp_registers_init(offset);
    caches_enable();
    mtspr(1011, mfspr(1011) | 0x00040000);
}

static void cpu_setup_604(unsigned long, const cpu_spec*) {
    caches_enable();
    unsigned long hid0 = mfspr(SPRN_HID0) | 0x84;
    mtspr(SPRN_HID0, hid0 | 0x2);
    sync();
    mtspr(SPRN_HID0, hid0);
    isync();
}

static void cpu_setup_750(unsigned long offset, const cpu_spec*) {
    fp_registers_init(offset);
    caches_enable();
    hid0_tune_750();
}

// 750CX: PLL configurations 7, 9 and 11 need the cache-throttle fix.
static void check_750cx(const cpu_spec* s) {
    unsigned long pll = (mfspr(SPRN_HID1) >> 28) & 0xf;
    if (pll == 7 || pll == 9 || pll == 11) mtspr(SPRN_HID0, mfspr(SPRN_HID0) & ~0x80ul);
}

static void cpu_setup_750cx(unsigned long offset, const cpu_spec* s) {
    cpu_setup_750(offset, s);
    check_750cx(s);
}

static void cpu_setup_gekko(unsigned long offset, const cpu_spec* s) {
    fp_registers_init(offset);
    mtspr(SPRN_HID2, 0);
    mtspr(SPRN_HID2, 0xa0000000);
    gqrs_clear();
    caches_enable();
    hid0_tune_750();
    check_750cx(s);
    hid0_hid2_adjust();
    l2cr_set(0);
    l2cr_set(0x80000000);
}

static void cpu_setup_750cl(unsigned long offset, const cpu_spec*) {
    fp_registers_init(offset);
    mtspr(SPRN_HID2, 0);
    mtspr(SPRN_HID4, 0xb3b80000);
    mtspr(SPRN_HID2, 0xa0000000);
    gqrs_clear();
    caches_enable();
    hid0_tune_750();
    hid0_hid2_adjust();
    mtspr(SPRN_HID4, (mfspr(SPRN_HID4) & ~0x79880000ul) | 0x26300000ul);
    l2cr_set(0);
    l2cr_set(0x80000000);
}

static void cpu_setup_750fx(unsigned long offset, const cpu_spec*) {
    fp_registers_init(offset);
    caches_enable();
    hid0_tune_750();
}

static void cpu_setup_74xx(unsigned long, const cpu_spec*) { caches_enable(); }

// ---- L2 cache control ----

extern "C" unsigned long l2cr_get() { return mfspr(SPRN_L2CR); }

// Safe L2CR write: the cache is flushed while enabled, globally invalidated,
// and re-enabled only when the value asks for it.  Runs in real mode or
// with data translation turned off around it.
extern "C" long l2cr_set(unsigned long value) {
    unsigned long msr = mfmsr();
    mtmsr(msr & ~(unsigned long)(MSR_EE | MSR_DR));
    unsigned long hid0 = mfspr(SPRN_HID0);
    mtspr(SPRN_HID0, hid0 & ~(unsigned long)HID0_DPM);
    bool enable = value & 0x80000000;
    value &= ~0x80200000ul;
    if (mfspr(SPRN_L2CR) & 0x80000000) {
        // 4 MiB of lines read, then written back; eight lines a round, so
        // that the loop's own steps do not outweigh the accesses.
        constexpr unsigned long kFlushBytes = 0x20000ul * 32;
        for (unsigned long a = 0; a < kFlushBytes; a += 8 * 32)
            __asm__ __volatile__("lwz 0, 0(%0)\n\tlwz 0, 32(%0)\n\tlwz 0, 64(%0)\n\tlwz 0, 96(%0)\n\t"
                                 "lwz 0, 128(%0)\n\tlwz 0, 160(%0)\n\tlwz 0, 192(%0)\n\tlwz 0, 224(%0)"
                                 ::"b"(a) : "r0", "memory");
        for (unsigned long a = 0; a < kFlushBytes; a += 8 * 32)
            __asm__ __volatile__("dcbf 0, %0\n\tdcbf %1, %0\n\tdcbf %2, %0\n\tdcbf %3, %0\n\t"
                                 "dcbf %4, %0\n\tdcbf %5, %0\n\tdcbf %6, %0\n\tdcbf %7, %0"
                                 ::"r"(a), "b"(32), "b"(64), "b"(96), "b"(128), "b"(160), "b"(192), "b"(224)
                                 : "memory");
        sync();
    }
    mtspr(SPRN_L2CR, value);
    sync();
    mtspr(SPRN_L2CR, value | 0x00200000);
    // The processor clears the invalidate bit when done; the bound only
    // keeps a cache that never answers from stopping the boot.
    for (unsigned long spin = 0; (mfspr(SPRN_L2CR) & 0x00200000) && spin < (1ul << 20); spin++) {
    }
    mtspr(SPRN_L2CR, value);
    sync();
    if (enable) {
        mtspr(SPRN_L2CR, value | 0x80000000);
        sync();
    }
    mtspr(SPRN_HID0, hid0);
    mtmsr(msr);
    return 0;
}

// No processor of this machine has an L3 cache.
extern "C" long l3cr_set(unsigned long) { return -1; }
extern "C" unsigned long l3cr_get() { return 0; }

// "l2cr=": invalidate, then write the given value.  An early option, so
// the start-up parse knows it and does not hand it to the first process.
static int l2cr_early_param(char* value) {
    if (!(cur_cpu_features & CPU_FTR_L2CR)) return 0;
    unsigned long v = simple_strtoul(value, nullptr, 0);
    printk(KERN_INFO "l2cr set to %lx\n", v);
    l2cr_set(0);
    l2cr_set(0x00200000);
    for (unsigned long spin = 0; (l2cr_get() & 0x1) && spin < (1ul << 20); spin++) {
    }
    l2cr_set(v);
    return 0;
}
early_param("l2cr", l2cr_early_param);
