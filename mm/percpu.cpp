// Dynamic per-CPU memory.  One processor, so a "per-CPU" object is a
// single object; chunks of 32 KiB (one unit) are managed by an allocation
// bitmap of 4-byte units and a boundary bitmap marking where each
// allocation starts and where it ends.
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "mm_internal.h"

namespace {

constexpr unsigned int UNIT_BITS = PCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE;  // 8192
constexpr unsigned int UNIT_PAGES = PCPU_UNIT_SIZE / PAGE_SIZE;          // 8
constexpr unsigned int WORD_BITS = 32;

struct pcpu_chunk {
    list_head list;
    int free_bytes;
    char* base;
    bool immutable;  // the first chunk, from boot memory
    page* backing;   // order-3 block of a later chunk
    u32 alloc_map[UNIT_BITS / WORD_BITS];
    u32 bound_map[UNIT_BITS / WORD_BITS + 1];
};

LIST_HEAD(chunks);
pcpu_chunk first_chunk_record;
int warn_budget = 10;

inline bool test_bit(const u32* map, unsigned int bit) { return map[bit / WORD_BITS] & (1u << (bit % WORD_BITS)); }
inline void set_bit(u32* map, unsigned int bit) { map[bit / WORD_BITS] |= 1u << (bit % WORD_BITS); }
inline void clear_bit(u32* map, unsigned int bit) { map[bit / WORD_BITS] &= ~(1u << (bit % WORD_BITS)); }

// Sets or clears bits [start, start + n) a word at a time.  Every store goes
// to a different word: a bit-at-a-time loop of read-modify-writes on the
// same word was miscompiled (two iterations' loads hoisted above both
// stores, losing every other bit).
void change_bits(u32* map, unsigned int start, unsigned int n, bool set) {
    while (n) {
        unsigned int shift = start % WORD_BITS;
        unsigned int len = min(n, WORD_BITS - shift);
        u32 mask = (len == WORD_BITS ? ~0u : ((1u << len) - 1)) << shift;
        if (set) map[start / WORD_BITS] |= mask;
        else map[start / WORD_BITS] &= ~mask;
        start += len;
        n -= len;
    }
}

// First run of `bits` free units starting at a multiple of `align_bits`.
int find_fit(pcpu_chunk* c, unsigned int bits, unsigned int align_bits) {
    if ((unsigned)c->free_bytes < bits * PCPU_MIN_ALLOC_SIZE) return -1;
    unsigned int start = 0;
    while (start + bits <= UNIT_BITS) {
        if (c->alloc_map[start / WORD_BITS] == 0xffffffffu && !(start % WORD_BITS)) {
            start = ALIGN(start + WORD_BITS, align_bits);
            continue;
        }
        unsigned int i = 0;
        while (i < bits && !test_bit(c->alloc_map, start + i)) i++;
        if (i == bits) return (int)start;
        start = ALIGN(start + i + 1, align_bits);
    }
    return -1;
}

void* chunk_alloc_area(pcpu_chunk* c, int bit, unsigned int bits) {
    change_bits(c->alloc_map, bit, bits, true);
    change_bits(c->bound_map, bit + 1, bits - 1, false);
    set_bit(c->bound_map, bit);
    set_bit(c->bound_map, bit + bits);
    c->free_bytes -= bits * PCPU_MIN_ALLOC_SIZE;
    void* p = c->base + bit * PCPU_MIN_ALLOC_SIZE;
    memset(p, 0, bits * PCPU_MIN_ALLOC_SIZE);
    return p;
}

void chunk_init(pcpu_chunk* c, char* base) {
    memset(c, 0, sizeof(*c));
    c->base = base;
    c->free_bytes = PCPU_UNIT_SIZE;
    set_bit(c->bound_map, UNIT_BITS);
    INIT_LIST_HEAD(&c->list);
}

pcpu_chunk* chunk_create(gfp_t gfp) {
    pcpu_chunk* c = (pcpu_chunk*)kmalloc(sizeof(pcpu_chunk), gfp);
    if (!c) return nullptr;
    page* p = alloc_pages(gfp, 3);
    if (!p) {
        kfree(c);
        return nullptr;
    }
    chunk_init(c, (char*)page_address(p));
    c->backing = p;
    for (unsigned int i = 0; i < UNIT_PAGES; i++) p[i].private_ = (unsigned long)c;
    list_add_tail(&c->list, &chunks);
    return c;
}

void chunk_destroy(pcpu_chunk* c) {
    list_del(&c->list);
    for (unsigned int i = 0; i < UNIT_PAGES; i++) c->backing[i].private_ = 0;
    __free_pages(c->backing, 3);
    kfree(c);
}

pcpu_chunk* chunk_of(const void* addr) {
    list_head* pos;
    list_for_each(pos, &chunks) {
        pcpu_chunk* c = container_of(pos, pcpu_chunk, list);
        if ((const char*)addr >= c->base && (const char*)addr < c->base + PCPU_UNIT_SIZE) return c;
    }
    return nullptr;
}

void report_failure(size_t size, size_t align, bool atomic, const char* reason, gfp_t gfp) {
    if (gfp & __GFP_NOWARN) return;
    if (warn_budget > 0) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, reason);
        if (!atomic) dump_stack();
        if (--warn_budget == 0) pr_info("percpu: limit reached, disable warning\n");
    }
}

}  // namespace

const char* pcpu_first_chunk_check(const pcpu_first_chunk_geometry& g) {
    if (g.nr_groups > 1) pr_crit("percpu: can't handle more than one group\n");
    if (g.nr_groups != 1) return "exactly one group";
    if (!g.base) return "a base address";
    if ((unsigned long)g.base & (PAGE_SIZE - 1)) return "a page-aligned base address";
    if (g.unit_size & (PAGE_SIZE - 1)) return "a page-aligned unit size";
    if (g.unit_size < PCPU_UNIT_SIZE) return "a unit of at least 32 KiB";
    if (g.static_size + g.reserved_size + g.dyn_size > g.unit_size) return "a unit that holds its static, reserved and dynamic areas";
    if (g.dyn_size < 20u << 10) return "a dynamic area of at least 20 KiB";
    if (g.reserved_size & 3) return "a reserved size that is a multiple of 4";
    if (g.cpu0_units != 1) return "each possible processor in exactly one unit";
    return nullptr;
}

// The allocation-information dump: the sizes, then one line per group
// with the processor of each unit ("--------" for a unit none uses).  Each
// unit is an allocation of its own ("alloc=" size * units per allocation).
void pcpu_alloc_info_dump(const char* lvl, const pcpu_first_chunk_geometry& g) {
    const size_t units_per_alloc = 1;
    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, g.static_size, g.reserved_size, g.dyn_size,
           g.unit_size, g.unit_size * units_per_alloc, units_per_alloc);
    int group_width = 1;
    for (int n = g.nr_groups - 1; n >= 10; n /= 10) group_width++;
    for (int group = 0; group < g.nr_groups; group++) {
        // Processor 0 (the only one, one digit wide) lives in the first
        // group, in as many units as the layout gives it; every other
        // group's unit is unused.
        char units[64] = "";
        const int n = group == 0 ? max(g.cpu0_units, 1) : 1;
        for (int u = 0; u < n && strlen(units) + 10 < sizeof(units); u++)
            strcat(units, group == 0 && g.cpu0_units > 0 ? "0 " : "-------- ");
        printk("%spcpu-alloc: [%0*d] %s\n", lvl, group_width, group, units);
    }
}

// A first-chunk layout the allocator cannot use: what is wrong, the
// processors it must serve and the layout itself.
void pcpu_first_chunk_report(const char* fault, const pcpu_first_chunk_geometry& g) {
    const unsigned long possible = 1;
    pr_emerg("percpu: failed to initialize, %s\n", fault);
    pr_emerg("percpu: cpu_possible_mask=%*pb\n", 1, &possible);
    pcpu_alloc_info_dump(KERN_EMERG, g);
}

__init void setup_per_cpu_areas() {
    void* base = memblock_alloc_try_nid(PCPU_UNIT_SIZE, PAGE_SIZE, 0x3fffffff, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
    if (!base) panic("Failed to allocate memory for percpu areas.");
    const pcpu_first_chunk_geometry g = {1, base, PCPU_UNIT_SIZE, 0, 0, PCPU_UNIT_SIZE, 1};
    if (const char* fault = pcpu_first_chunk_check(g)) {
        pcpu_first_chunk_report(fault, g);
        BUG();
    }
    chunk_init(&first_chunk_record, (char*)base);
    first_chunk_record.immutable = true;
    list_add(&first_chunk_record.list, &chunks);
    pcpu_alloc_info_dump(KERN_INFO, g);
}

void* pcpu_alloc_noprof(size_t size, size_t align, bool, gfp_t gfp) {
    align = max(align, (size_t)PCPU_MIN_ALLOC_SIZE);
    size = ALIGN(size, (size_t)PCPU_MIN_ALLOC_SIZE);
    bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    if (!size || size > PCPU_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
        WARN_ONCE(!(gfp & __GFP_NOWARN), "illegal size (%zu) or align (%zu) for percpu allocation\n",
                     size, align);
        return nullptr;
    }
    unsigned int bits = (unsigned int)(size / PCPU_MIN_ALLOC_SIZE);
    unsigned int align_bits = (unsigned int)(align / PCPU_MIN_ALLOC_SIZE);
    for (int attempt = 0; attempt < 2; attempt++) {
        {
            irq_save_guard irqs;
            list_head* pos;
            list_for_each(pos, &chunks) {
                pcpu_chunk* c = container_of(pos, pcpu_chunk, list);
                int bit = find_fit(c, bits, align_bits);
                if (bit >= 0) return chunk_alloc_area(c, bit, bits);
            }
        }
        if (atomic) {
            report_failure(size, align, true, "atomic alloc failed, no space left", gfp);
            return nullptr;
        }
        if (attempt == 0 && !chunk_create(gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN))) {
            report_failure(size, align, false, "failed to allocate new chunk", gfp);
            return nullptr;
        }
    }
    return nullptr;
}

void free_percpu(void* ptr) {
    if (!ptr) return;
    pcpu_chunk* c = chunk_of(ptr);
    if (WARN_ON(!c)) return;
    bool destroy = false;
    {
        irq_save_guard irqs;
        unsigned int bit = (unsigned int)(((char*)ptr - c->base) / PCPU_MIN_ALLOC_SIZE);
        if (WARN_ON(!test_bit(c->bound_map, bit))) return;
        unsigned int end = bit + 1;
        while (!test_bit(c->bound_map, end)) end++;
        change_bits(c->alloc_map, bit, end - bit, false);
        clear_bit(c->bound_map, bit);
        c->free_bytes += (end - bit) * PCPU_MIN_ALLOC_SIZE;
        // An empty chunk other than the first goes back to the page allocator.
        destroy = !c->immutable && c->free_bytes == (int)PCPU_UNIT_SIZE;
    }
    if (destroy) chunk_destroy(c);
}

bool is_percpu_addr(const void* addr) { return chunk_of(addr) != nullptr; }
