// The hash page table: formulas, insertion, flushing and the refill of a
// hash entry from the kernel's two-level page tables.
#include <asm/mmu.h>
#include <asm/processor.h>
#include <orvex/sched.h>

extern "C" {
hash_table_params htab;
unsigned long hash_evict_index;
}

// Primary group byte offset: ((VSID & 0x7ffff) XOR page index) & mask, x64.
static inline unsigned long hash_primary(unsigned long vsid, unsigned long ea) {
    return hash_group_offset(vsid, ea, htab.mask);
}
static inline unsigned long hash_secondary(unsigned long primary_off) {
    return hash_secondary_offset(primary_off, htab.mask);
}

static inline u32* htab_group(unsigned long off) { return (u32*)__va(htab.base_phys + off); }

extern "C" void hash_pte_insert(unsigned long vsid, unsigned long ea, unsigned long newpte,
                                unsigned long oldpte) {
    u32 w1 = (newpte & ~3ul) | (ea < TASK_SIZE ? 3 : 0);
    w1 &= ~0xe14ul;
    if ((newpte & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY)) w1 &= ~0x2ul;
    u32 w0 = 0x80000000u | (vsid & 0xffffff) << 7 | ((ea >> 22) & 0x3f);
    unsigned long prim = hash_primary(vsid, ea), sec = hash_secondary(prim);
    if (oldpte & _PAGE_HASHPTE) {
        __asm__ __volatile__("tlbie %0; sync" ::"r"(ea) : "memory");
        for (int i = 0; i < 8; i++) {
            u32* p = htab_group(prim) + 2 * i;
            if (p[0] == w0) {
                p[1] = w1;
                sync();
                return;
            }
        }
        for (int i = 0; i < 8; i++) {
            u32* p = htab_group(sec) + 2 * i;
            if (p[0] == (w0 | 0x40)) {
                p[1] = w1;
                sync();
                return;
            }
        }
    }
    u32* slot = nullptr;
    for (int i = 0; i < 8 && !slot; i++)
        if (!(htab_group(prim)[2 * i] & 0x80000000u)) slot = htab_group(prim) + 2 * i;
    for (int i = 0; i < 8 && !slot; i++)
        if (!(htab_group(sec)[2 * i] & 0x80000000u)) {
            slot = htab_group(sec) + 2 * i;
            w0 |= 0x40;
        }
    if (!slot) {
        hash_evict_index = (hash_evict_index + 8) & 63;
        slot = (u32*)((char*)htab_group(prim) + hash_evict_index);
        slot[0] = 0;
        sync();
        __asm__ __volatile__("tlbie %0; sync" ::"r"(ea) : "memory");
    }
    slot[1] = w1;
    eieio();
    slot[0] = w0;
    sync();
}

static unsigned long* pgdir_for(unsigned long ea, unsigned long msr) {
    if (ea >= TASK_SIZE) {
        if (msr & MSR_PR) return nullptr;
        return (unsigned long*)swapper_pg_dir;
    }
    unsigned long phys = current->thread.pgdir_phys;
    return phys ? (unsigned long*)__va(phys) : nullptr;
}

// Copies a page-table entry into the hash table.  Returns 0 when the entry
// is present with every required bit, nonzero when the fault must go to
// the page-fault handler.
extern "C" int hash_page_fill(unsigned long required, unsigned long ea, unsigned long msr) {
    unsigned long* dir = pgdir_for(ea, msr);
    if (!dir) return 1;
    unsigned long pde = dir[ea >> PGDIR_SHIFT];
    if (!(pde & 0xfffff000)) return 1;
    pte_t* ptep = (pte_t*)__va(pde & 0xfffff000) + ((ea >> PAGE_SHIFT) & 0x3ff);
    pte_t old, nw;
    do {
        old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
        if ((old & required) != required) return 1;
        nw = old | _PAGE_ACCESSED | _PAGE_HASHPTE;
        if (required & _PAGE_RW) nw |= _PAGE_DIRTY;
    } while (!__atomic_compare_exchange_n(ptep, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    unsigned long sr;
    __asm__ __volatile__("mfsrin %0, %1" : "=r"(sr) : "r"(ea));
    hash_pte_insert(sr & 0xffffff, ea, nw, old);
    return 0;
}

extern "C" void hash_flush_pte_range(unsigned long context, unsigned long ea, pte_t* ptep,
                                     unsigned long count) {
    for (unsigned long i = 0; i < count; i++, ea += PAGE_SIZE, ptep++) {
        if (!(*ptep & _PAGE_HASHPTE)) continue;
        __atomic_fetch_and(ptep, ~(unsigned long)_PAGE_HASHPTE, __ATOMIC_RELAXED);
        unsigned long vsid;
        if (ea >= TASK_SIZE) {
            unsigned long sr;
            __asm__ __volatile__("mfsrin %0, %1" : "=r"(sr) : "r"(ea));
            vsid = sr & 0xffffff;
        } else {
            vsid = vsid_for(context, ea);
        }
        u32 w0 = 0x80000000u | vsid << 7 | ((ea >> 22) & 0x3f);
        unsigned long prim = hash_primary(vsid, ea), sec = hash_secondary(prim);
        for (int k = 0; k < 16; k++) {
            u32* p = htab_group(k < 8 ? prim : sec) + 2 * (k & 7);
            if (p[0] == (k < 8 ? w0 : (w0 | 0x40))) {
                p[0] = 0;
                break;
            }
        }
        __asm__ __volatile__("sync; tlbie %0; sync" ::"r"(ea) : "memory");
    }
}

extern "C" void tlb_invalidate_all() {
    sync();
    for (unsigned long a = 0xc0000000ul, i = 0; i < 32; i++, a += PAGE_SIZE)
        __asm__ __volatile__("tlbie %0" ::"r"(a) : "memory");
    sync();
}

