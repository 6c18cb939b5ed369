// The early device-tree scan: command line, memory, reservations and the
// boot processor, before any allocator exists.
#include <orvex/initrd.h>
#include <orvex/init.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/udbg.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/of_flat.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <libfdt.h>
#include <orvex/jump_label.h>

extern "C" char _end[];

extern "C" const char* arch_description_get();

static phys_addr_t first_memblock_base = ~0u, first_memblock_size;
static char arch_description[128];

extern "C" void arch_description_append(const char* s) {
    size_t n = strlen(arch_description);
    while (*s && n + 1 < sizeof(arch_description)) arch_description[n++] = *s++;
    arch_description[n] = '\0';
}

extern "C" void memory_range_add(u64 base, u64 size) {
    if (!(base >> 32) && base < first_memblock_base) {
        first_memblock_base = (phys_addr_t)base;
        first_memblock_size = (phys_addr_t)size;
    }
    memblock_add((phys_addr_t)base, (phys_addr_t)size);
}

static bool cmdline_has(const char* word) {
    size_t n = strlen(word);
    for (const char* p = boot_command_line; *p;) {
        while (*p == ' ') ++p;
        const char* w = p;
        while (*p && *p != ' ') ++p;
        if ((size_t)(p - w) >= n && !strncmp(w, word, n) && (w[n] == '=' || w[n] == ' ' || !w[n]))
            return true;
    }
    return false;
}

phys_addr_t initrd_start_phys, initrd_end_phys;
// Set by "nosmap".
bool user_access_protection_disabled;
static u64 memory_limit;

// The memory limit and the ramdisk are early options, run by the scan
// below: the start-up parse then knows them and leaves them out of the
// first process's environment.

// A limit counts whole pages: a part of one is rounded up to it, and a
// limit too large to round is the largest page-aligned one.
u64 memory_limit_parse(const char* text) {
    u64 v = memparse(text, nullptr);
    return v > ~0ull - 0xfff ? ~0xfffull : (v + 0xfff) & ~0xfffull;
}

static int mem_option(char* v) {
    memory_limit = memory_limit_parse(v);
    return 0;
}
early_param("mem", mem_option);

// initrd=<start>,<size>
static int initrd_option(char* v) {
    char* c;
    initrd_start_phys = (phys_addr_t)memparse(v, &c);
    if (*c == ',') initrd_end_phys = initrd_start_phys + (phys_addr_t)memparse(c + 1, nullptr);
    return 0;
}
early_param("initrd", initrd_option);

// The processor core's options outside the early table.
static void early_params_parse() {
    // This processor has neither protection; the options are consumed
    // ("nosmep" silently).
    if (cmdline_has("nosmap")) {
        user_access_protection_disabled = true;
        printk(KERN_WARNING "Disabling Kernel Userspace Access Protection\n");
    }
}

// Until the MMU maps all of RAM only the first bank (inside the initial
// 256 MiB block translation) may be handed out.
static void boot_alloc_limit_set() {
    if (first_memblock_base == ~0u)
        panic("OF: no usable memory range in the device tree: its /memory \"reg\" gives none of non-zero size\n");
    if (first_memblock_base != 0)
        panic("OF: the device tree's first memory range starts at 0x%llx, not at 0, where the kernel runs\n",
              (unsigned long long)first_memblock_base);
    phys_addr_t lim = first_memblock_size < 0x10000000 ? first_memblock_size : 0x10000000;
    memblock_set_current_limit(lim);
}


static u64 read_cells(const fdt32_t* p, int cells) {
    u64 v = 0;
    for (int i = 0; i < cells; i++) v = (v << 32) | fdt32_to_cpu(p[i]);
    return v;
}

// With a memory limit the tree must stay where the kernel can reach it:
// one above the limit, outside memory or over the ramdisk is copied to a
// page below the limit (and inside the block translation of the boot).
static const void* tree_keep_below_limit(const void* fdt, phys_addr_t limit) {
    phys_addr_t start = boot_tree_phys, size = fdt_totalsize(fdt);
    bool over_ramdisk = initrd_end_phys > initrd_start_phys && start < initrd_end_phys &&
                        start + size > initrd_start_phys;
    if (start + size <= limit && memblock_is_region_memory(start, size) && !over_ramdisk) return fdt;
    phys_addr_t top = memblock_get_current_limit();
    phys_addr_t to = memblock_phys_alloc_range(size, PAGE_SIZE, 0, limit < top ? limit : top);
    if (!to) panic("Failed to allocate %lu bytes to move device tree\n", (unsigned long)size);
    memcpy(__va(to), fdt, size);
    of_rmem_rebase_names(fdt, size, __va(to));
    boot_tree_moved_from = boot_tree_phys;
    boot_tree_phys = to;
    return __va(to);
}

// The root's "model" joins the architecture description.
static void model_scan(const void* fdt, int node) {
    if (node != 0) return;
    int len;
    const char* model = (const char*)fdt_getprop(fdt, node, "model", &len);
    if (model) {
        arch_description_append(model);
        arch_description_append(" ");
    }
}

// /chosen: the memory limit (the command line and the ramdisk are read by
// the flat-tree scan).  Returns 1 when the node was handled.
static int chosen_scan_arch(const void* fdt, int chosen, int, void*) {
    if (chosen < 0) return 0;
    int len;
    const fdt32_t* lim = (const fdt32_t*)fdt_getprop(fdt, chosen, "orvex,memory-limit", &len);
    if (lim && len >= 4) memory_limit = fdt32_to_cpu(*lim);
    return 1;
}

// Processors this kernel runs: one, of one thread.
static constexpr int nr_cpu_ids = 1;
static int boot_cpuid;

// A processor node: true when it is the boot processor, whose features and
// description are taken from it.
static bool cpu_node_scan(const void* fdt, int node, u32 boot_hwid) {
    int len;
    const char* type = (const char*)fdt_getprop(fdt, node, "device_type", &len);
    if (!type || strcmp(type, "cpu")) return false;
    const fdt32_t* ids = (const fdt32_t*)fdt_getprop(fdt, node, "ibm,ppc-interrupt-server#s", &len);
    if (!ids) ids = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
    int nthreads = ids ? len / 4 : 1;
    int found = -1;
    for (int i = 0; ids && i < nthreads; i++)
        if (fdt32_to_cpu(ids[i]) == boot_hwid) found = i;
    if (found < 0) return false;
    // Threads come in powers of two; the logical numbers follow from them.
    BUG_ON(nthreads < 1 || (nthreads & (nthreads - 1)));
    boot_cpuid = found;
    int cpus = nr_cpu_ids;
    if (cpus % nthreads) {
        cpus = (cpus + nthreads - 1) / nthreads * nthreads;
        printk(KERN_WARNING "nr_cpu_ids was not a multiple of threads_per_core, adjusted to %d\n", cpus);
    }
    if (boot_cpuid >= cpus) {
        int adjusted = (boot_cpuid + nthreads) / nthreads * nthreads;
        printk(KERN_WARNING "Boot CPU %d (core hwid %d) >= nr_cpu_ids, adjusted boot CPU to %d\n", boot_cpuid,
               (int)(boot_hwid / nthreads), adjusted);
    }
    const fdt32_t* ver = (const fdt32_t*)fdt_getprop(fdt, node, "cpu-version", &len);
    u32 arch_version = ver ? fdt32_to_cpu(*ver) : 0;
    bool architected = (arch_version & 0xff000000) == 0x0f000000;
    if (architected) cpu_identify(0, arch_version);
    if (cur_cpu_spec) {
        char buf[48];
        snprintf(buf, sizeof(buf), "%s 0x%04lx ", cur_cpu_spec->cpu_name, (unsigned long)(mfspr(SPRN_PVR) >> 16));
        arch_description_append(buf);
        if (architected) {
            snprintf(buf, sizeof(buf), "0x%04x ", arch_version);
            arch_description_append(buf);
        }
    }
    return true;
}

static void scan_tree(const void* fdt) {
    if (!of_flat_verify(fdt, boot_tree_phys)) panic("BUG: Failed verifying flat device tree, bad version?");
    int root = 0;
    int len;
    for (int node = 0; node >= 0; node = fdt_next_node(fdt, node, nullptr)) model_scan(fdt, node);
    chosen_scan_arch(fdt, fdt_path_offset(fdt, "/chosen"), 1, nullptr);
    of_flat_scan_nodes_boot(boot_command_line);
    boot_alloc_limit_set();
    jump_label_init();  // done already by the feature keys: returns at once
    early_options_parse(boot_command_line);
    early_params_parse();
    // The limit only ever lowers the boot allocations' ceiling: above it lies
    // memory the boot's block translation does not reach.
    if (memory_limit && memory_limit < memblock_get_current_limit())
        memblock_set_current_limit((phys_addr_t)memory_limit);
    memblock_reserve(0, __pa(_end));
    of_flat_reserve_blob();
    of_flat_reserved_mem_scan();
    const fdt32_t* rr = (const fdt32_t*)fdt_getprop(fdt, root, "reserved-ranges", &len);
    for (int i = 0; rr && (i + 1) * 16 <= len; i++) {
        u64 a = read_cells(rr + 4 * i, 2), s = read_cells(rr + 4 * i + 2, 2);
        if (s) memblock_reserve((phys_addr_t)a, (phys_addr_t)s);
    }
    initrd_memory_reserve();
    // An old-style reserve map of 32-bit (address, size) pairs shows itself
    // by a first 64-bit address that no 32-bit machine has; only then is the
    // map read that way (read always, the pairs would reserve most of MEM1).
    const u8* rsv = (const u8*)fdt + fdt_off_mem_rsvmap(fdt);
    if (((u64)fdt32_to_cpu(((const fdt32_t*)rsv)[0]) << 32 | fdt32_to_cpu(((const fdt32_t*)rsv)[1])) >
        0xffffffffull) {
        for (const fdt32_t* w = (const fdt32_t*)rsv; fdt32_to_cpu(w[1]); w += 2)
            memblock_reserve(fdt32_to_cpu(w[0]), fdt32_to_cpu(w[1]));
    }
    if (memory_limit) {
        phys_addr_t limit = (phys_addr_t)((memory_limit + 0xfff) & ~0xfffull);
        memblock_enforce_memory_limit(limit);
        fdt = tree_keep_below_limit(fdt, limit);
    }
    bool boot_cpu = false;
    u32 boot_hwid = fdt_boot_cpuid_phys(fdt);
    for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr))
        boot_cpu |= cpu_node_scan(fdt, node, boot_hwid);
    if (!boot_cpu) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}

extern "C" __init void early_devtree_scan(void* tree) {
    scan_tree(tree);
    memblock_allow_resize();
    (void)cmdline_has;
}

extern "C" const char* arch_description_get() { return arch_description; }
