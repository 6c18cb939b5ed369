// Block translations and the boot-time MMU set-up: memory totals, the hash
// table and the linear map of RAM.
#include <orvex/init.h>
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <orvex/memblock.h>
#include <asm/setup.h>
#include <asm/string.h>
#include <orvex/printk.h>

extern "C" {
unsigned long bat_shadow[8][4];
unsigned long total_memory, total_lowmem, lowmem_end_addr;
unsigned long ioremap_bot;
}
extern "C" char _einittext[], _etext[], _stext[], __init_begin[];

static struct {
    unsigned long start, last, phys;
} bat_addrs[8];

static constexpr unsigned long kLowmemLimit = 0x30000000;

static int free_dbat() {
    unsigned nbats = (cur_mmu_features & MMU_FTR_USE_HIGH_BATS) ? 8 : 4;
    for (unsigned i = 0; i < nbats; i++)
        if (!(bat_shadow[i][2] & 3)) return i;
    return -1;
}

extern "C" void setbat(int index, unsigned long virt, phys_addr_t phys, unsigned long size,
                       unsigned long flags) {
    if (index == -1) index = free_dbat();
    if (index < 0) {
        printk(KERN_ERR "%s: no BAT available for mapping 0x%llx\n", "setbat", (unsigned long long)phys);
        return;
    }
    if (flags & _PAGE_NO_CACHE) flags &= ~(unsigned long)_PAGE_COHERENT;
    unsigned long bl = (size >> 17) - 1;
    unsigned long lower = phys | (flags & 0x78) | ((flags & _PAGE_RW) ? 2 : 1);
    unsigned long upper = virt | (bl << 2) | 2 | (virt < TASK_SIZE ? 3 : 0);
    bat_shadow[index][2] = upper;
    bat_shadow[index][3] = lower;
    bat_addrs[index] = {virt, virt + (size & ~0x1fffful) - 1, phys};
}

extern "C" void ibat_set(int index, unsigned long virt, phys_addr_t phys, unsigned long size) {
    unsigned long bl = (size >> 17) - 1;
    bat_shadow[index][0] = virt | (bl << 2) | 2 | (virt < TASK_SIZE ? 3 : 0);
    bat_shadow[index][1] = phys | 0x11;
}

extern "C" void bat_clear(int index) {
    for (auto& w : bat_shadow[index]) w = 0;
    bat_addrs[index] = {};
}

extern "C" unsigned long bat_virt_to_phys(unsigned long v) {
    for (auto& b : bat_addrs)
        if (b.last && v >= b.start && v <= b.last) return b.phys + (v - b.start);
    return 0;
}

// The block's last byte is inside it as well.
extern "C" unsigned long bat_phys_to_virt(unsigned long p) {
    for (auto& b : bat_addrs)
        if (b.last && p >= b.phys && p - b.phys <= b.last - b.start) return b.start + (p - b.phys);
    return 0;
}

extern "C" __init unsigned long ram_map_by_bats(unsigned long base, unsigned long top) {
    unsigned long itop = __pa(_einittext), isize = 0x20000;
    while (isize < itop) isize <<= 1;
    ibat_set(0, 0xc0000000, 0, isize);
    while (base < top) {
        int idx = free_dbat();
        if (idx < 0) break;
        unsigned long size = bat_size_for_range(base, top);
        if (size < 0x20000) break;
        setbat(idx, 0xc0000000 + base, base, size, _PAGE_KERNEL_X);
        base += size;
    }
    return base;
}

// After boot the instruction BATs cover the kernel text only: the init
// text that followed it is no longer executable.
extern "C" int initmem_mark_noexec() {
    unsigned long base = 0, top = (__pa(_etext) + 0x1fffful) & ~0x1fffful;
    int i = 0;
    for (; i < 7 && base < top; i++) {
        unsigned long size = bat_size_for_range(base, top);
        ibat_set(i, 0xc0000000ul + base, base, size);
        base += size;
    }
    if (base < top) {
        // The last one doubles its block when it alone would fall short.
        unsigned long size = bat_size_for_range(base, top);
        if (base + size < top) size <<= 1;
        ibat_set(i++, 0xc0000000ul + base, base, size);
    }
    for (; i < 8; i++) bat_shadow[i][0] = bat_shadow[i][1] = 0;
    bats_update();
    return 0;
}

// Data BATs that start below the init section become read-only (PP 1).
extern "C" void rodata_mark_readonly() {
    for (int i = 0; i < 8; i++) {
        unsigned long upper = bat_shadow[i][2];
        if ((upper & 3) == 0 || (upper & 0xfffe0000ul) >= (unsigned long)__init_begin) continue;
        bat_shadow[i][3] = (bat_shadow[i][3] & ~3ul) | 1;
    }
    bats_update();
}

static __init void map_range_linear(phys_addr_t base, phys_addr_t size, void*) {
    unsigned long top = base + size;
    if (top > total_lowmem) top = total_lowmem;
    if (base >= top) return;
    base = ram_map_by_bats(base, top);
    for (unsigned long p = base; p < top; p += PAGE_SIZE) {
        unsigned long v = 0xc0000000ul + p;
        bool text = v >= (unsigned long)_stext && v < (unsigned long)_etext;
        kernel_page_map(v, p, text ? _PAGE_KERNEL_X : _PAGE_KERNEL);
    }
}

extern "C" __init void ram_map_linear() { memblock_for_each_memory(map_range_linear, nullptr); }

static void progress(const char* msg, unsigned short code) { printk("%s\n", msg); }

extern "C" __init void MMU_init_hw() {
    progress("hash:enter", 0x105);
    unsigned long n = hash_groups_for_memory(total_memory);
    unsigned long size = n * 64;
    progress("hash:find piece", 0x322);
    void* table = memblock_alloc_or_panic(size, size, "MMU_init_hw");
    htab.base_phys = __pa(table);
    htab.size = size;
    htab.mask = n - 1;
    htab.sdr1 = htab.base_phys | ((n - 1) >> 10);
    printk(KERN_INFO "Total memory = %lldMB; using %ldkB for hash table\n",
           (long long)(total_memory >> 20), (long)(size >> 10));
    unsigned log2n = 31 - __builtin_clz(n);
    htab.hash_shift = __builtin_clz(n) - 5;
    htab.hash_shift2 = log2n > 16 ? 10 : htab.hash_shift;
}

// The refill routine carries the table's base, shifts and mask as
// immediates; its sites, in order: base, hash_shift, hash_shift2, mask.
extern "C" const s32 __start___hash_patch[], __stop___hash_patch[];

extern "C" __init void mmu_hash_patch() {
    progress("hash:patch", 0x345);
    for (const s32* site = __start___hash_patch; site < __stop___hash_patch; site++) {
        u32* insn = (u32*)((unsigned long)site + *site);
        u32 v = *insn;
        switch ((site - __start___hash_patch) % 4) {
        case 0: v = (v & 0xffff0000u) | (u32)(htab.base_phys >> 16); break;
        case 1: v = (v & ~0x7c0u) | (htab.hash_shift << 6); break;
        case 2: v = (v & ~0x7c0u) | (htab.hash_shift2 << 6); break;
        case 3: v = (v & 0xffff0000u) | (u32)(htab.mask >> 10); break;
        }
        text_patch_word_raw(insn, v);  // before the patch page exists
    }
    progress("hash:done", 0x205);
}

// Memory totals: the hash table is sized from the amount of RAM, but the
// linear map must reach the end of the highest range (MEM2 lies far above
// MEM1 on this console), so low memory runs to the end of the last range.
extern "C" __init void mmu_boot_setup() {
    progress("MMU:enter", 0x111);
    total_memory = memblock_phys_mem_size();
    lowmem_end_addr = memblock_end_of_DRAM();
    total_lowmem = lowmem_end_addr;
    if (total_lowmem > kLowmemLimit) {
        total_lowmem = lowmem_end_addr = kLowmemLimit;
        memblock_enforce_memory_limit(kLowmemLimit);
    }
    progress("MMU:hw init", 0x300);
    MMU_init_hw();
    progress("MMU:mapin", 0x301);
    ram_map_linear();
    // The linear map of RAM is cacheable throughout.
    memset_line_zero_start = 0xc0000000ul;
    memset_line_zero_end = 0xc0000000ul + lowmem_end_addr;
    ioremap_bot = 0xffbdf000;
    progress("MMU:exit", 0x211);
    mmu_feature_set(MMU_FTR_KUAP_BIT);
    memblock_set_current_limit(lowmem_end_addr);
}
