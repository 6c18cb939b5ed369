// Branch encoding and writing into kernel text.
#include <asm/code-patching.h>
#include <orvex/irqflags.h>
#include <asm/mmu.h>

static inline bool fits_signed(long v, int bits) {
    long lim = 1l << (bits - 1);
    return v >= -lim && v < lim;
}

extern "C" int branch_encode(u32* instr, unsigned long addr, unsigned long target, int flags) {
    long offset = (flags & BRANCH_ABSOLUTE) ? (long)target : (long)(target - addr);
    if (!fits_signed(offset, 26) || (offset & 3)) return 1;
    *instr = 0x48000000u | (flags & 3) | ((u32)offset & 0x03fffffc);
    return 0;
}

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
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %0; sync; isync" ::"r"(addr) : "memory");
    return 0;
}

// Kernel text is mapped by a BAT that allows writes from the kernel, so
// the patch goes straight to the linear address with interrupts off.
extern "C" int text_patch_bytes(void* addr, const void* src, size_t len) {
    unsigned long flags = local_irq_save_flags();
    u8* d = (u8*)addr;
    const u8* s = (const u8*)src;
    for (size_t i = 0; i < len; i++) d[i] = s[i];
    flush_icache_range((unsigned long)addr, (unsigned long)addr + len);
    local_irq_restore(flags);
    return 0;
}

extern "C" int text_patch_word(u32* addr, u32 instr) { return text_patch_bytes(addr, &instr, 4); }

extern "C" int text_patch_branch(u32* addr, unsigned long target, int flags) {
    u32 instr;
    if (branch_encode(&instr, (unsigned long)addr, target, flags)) return -34;
    return text_patch_word(addr, instr);
}
