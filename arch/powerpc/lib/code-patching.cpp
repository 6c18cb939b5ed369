// Branch encoding and writing into kernel text.
#include <asm/code-patching.h>
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/vmalloc.h>

// Encodes, decodes and relocates PowerPC branches, and writes instructions into kernel text. The
// encoders and branch_relocate just fill in a word; storing it is a separate step.
// text_patch_word_raw stores straight through the given address, while the other writers go
// through text_patch and a private page that patch_text_area_init must have set up first. Both
// ways bring the instruction cache in line with the new words.
static inline bool fits_signed(long v, int bits) {
    long lim = 1l << (bits - 1);
    return v >= -lim && v < lim;
}

// Returns 1 and leaves *instr alone when the distance is not a multiple of 4 or lies outside
// -0x2000000 to 0x1fffffc.
extern "C" int branch_encode(u32* instr, unsigned long addr, unsigned long target, int flags) {
    long offset = (flags & BRANCH_ABSOLUTE) ? (long)target : (long)(target - addr);
    if (!fits_signed(offset, 26) || (offset & 3)) return 1;
    *instr = 0x48000000u | (flags & 3) | ((u32)offset & 0x03fffffc);
    return 0;
}

// Reaches from -0x8000 to 0x7ffc; flags supplies the condition fields as well as the low two bits.
extern "C" int branch_encode_conditional(u32* instr, unsigned long addr, unsigned long target,
                                         u32 flags) {
    long offset = (flags & BRANCH_ABSOLUTE) ? (long)target : (long)(target - addr);
    if (!fits_signed(offset, 16) || (offset & 3)) return 1;
    *instr = 0x40000000u | (flags & ~0xfffcu) | ((u32)offset & 0xfffc);
    return 0;
}

static inline u32 opcode(u32 i) { return i >> 26; }

extern "C" bool instr_is_relative_branch(u32 instr) {
    return (opcode(instr) == 16 || opcode(instr) == 18) && !(instr & BRANCH_ABSOLUTE);
}

// Returns 0 for a word that is no branch of these two forms. The displacement is sign-extended by
// hand: 0x03fffffc has bit 0x02000000 set, so 0x04000000 is taken off and -4 remains.
extern "C" unsigned long branch_target_address(const u32* addr) {
    u32 i = *addr;
    long imm;
    if (opcode(i) == 18) {
        imm = i & 0x03fffffc;
        if (imm & 0x02000000) imm -= 0x04000000;
    } else if (opcode(i) == 16) {
        imm = i & 0xfffc;
        if (imm & 0x8000) imm -= 0x10000;
    } else {
        return 0;
    }
    return (i & BRANCH_ABSOLUTE) ? (unsigned long)imm : (unsigned long)addr + imm;
}

// Keeps the target, link and condition bits and recomputes the displacement for new_addr; 1 means
// no branch, or a target out of reach from there.
extern "C" int branch_relocate(u32* instr, const u32* new_addr, const u32* old_addr) {
    u32 i = *old_addr;
    unsigned long target = branch_target_address(old_addr);
    if (opcode(i) == 18) return branch_encode(instr, (unsigned long)new_addr, target, i & 3);
    if (opcode(i) == 16)
        return branch_encode_conditional(instr, (unsigned long)new_addr, target, i & 0x03ff0003);
    return 1;
}

extern "C" int text_patch_word_raw(u32* addr, u32 instr) {
    *(volatile u32*)addr = instr;
    // The order matters: the store is pushed out to memory, then the stale instruction line is
    // dropped, and isync discards what was already fetched.
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %0; sync; isync" ::"r"(addr) : "memory");
    return 0;
}

// Text is written through a page of its own: the kernel's mappings of its
// text need not be writable.  The page's entry is set to the target page
// for the moment of the write, with interrupts off.
static unsigned long patch_area;
static pte_t* patch_ptep;

extern "C" int patch_text_area_init(int cpu) {
    vm_struct* area = vmalloc_area_get(PAGE_SIZE, area_vmalloc, vmalloc_area_start, vmalloc_area_end,
                                       __builtin_return_address(0));
    if (!area) {
        WARN_ONCE(1, "Failed to create text area for cpu %d\n", cpu);
        return -1;
    }
    unsigned long addr = (unsigned long)area->addr;
    // Mapping and unmapping once leaves the page-table page in place.
    if (kernel_page_map(addr, 0, _PAGE_PREFAULT)) {
        WARN_ONCE(1, "Failed to create text area for cpu %d\n", cpu);
        return -1;
    }
    kernel_page_unmap(addr);
    patch_ptep = kernel_pte_lookup(addr);
    // Set last, because text_patch takes a nonzero patch_area as the sign that patch_ptep can be
    // used.
    patch_area = addr;
    return 0;
}

// Linear-map addresses become physical by 32-bit wraparound: 0xc0003000 + 0x40000000 is 0x3000,
// frame 3. Vmalloc and module pages have no such fixed relation and are looked up.
static unsigned long text_page_frame(const void* addr) {
    if (is_vmalloc_or_module_addr(addr)) return page_to_pfn(vmalloc_to_page(addr));
    return ((unsigned long)addr + 0x40000000ul) >> PAGE_SHIFT;
}

// Writes len bytes at addr: a copy of src, or (repeat) the word at src
// over and over.
static int text_patch(void* addr, const void* src, size_t len, bool repeat) {
    if (!patch_area) return -14;
    const u8* s = (const u8*)src;
    u32 pattern = repeat ? *(const u32*)src : 0;
    for (size_t done = 0; done < len;) {
        unsigned long a = (unsigned long)addr + done;
        // One pass stays within a page: 12 bytes at page offset 0xffc go as 4 and then 8. A
        // repeated pattern needs addr and len to be multiples of 4.
        size_t chunk = min<size_t>(len - done, PAGE_SIZE - (a & (PAGE_SIZE - 1)));
        unsigned long flags = local_irq_save_flags();
        *patch_ptep = (*patch_ptep & _PAGE_HASHPTE) | (text_page_frame((void*)a) << PAGE_SHIFT) | _PAGE_KERNEL;
        u8* w = (u8*)(patch_area + (a & (PAGE_SIZE - 1)));
        if (repeat)
            for (size_t i = 0; i < chunk; i += 4) *(u32*)(w + i) = pattern;
        else
            for (size_t i = 0; i < chunk; i++) w[i] = s[done + i];
        flush_dcache_range((unsigned long)w, (unsigned long)w + chunk);
        // The data went in through the alias, but instructions are fetched from a, so a is the
        // address to invalidate.
        invalidate_icache_range(a, a + chunk);
        unsigned long hashed = *patch_ptep & _PAGE_HASHPTE;
        *patch_ptep = hashed;
        // A translation left in the hash table would send the next write through patch_area to the
        // previous page.
        if (hashed) hash_flush_pte_range(0, patch_area, patch_ptep, 1);
        local_irq_restore(flags);
        done += chunk;
    }
    return 0;
}

extern "C" int text_patch_bytes(void* addr, const void* src, size_t len) { return text_patch(addr, src, len, false); }
extern "C" int text_patch_repeat(void* addr, u32 pattern, size_t len) { return text_patch(addr, &pattern, len, true); }

extern "C" int text_patch_word(u32* addr, u32 instr) { return text_patch_bytes(addr, &instr, 4); }

extern "C" int text_patch_branch(u32* addr, unsigned long target, int flags) {
    u32 instr;
    if (branch_encode(&instr, (unsigned long)addr, target, flags)) return -34;
    return text_patch_word(addr, instr);
}
