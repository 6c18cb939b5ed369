// The early device-tree scan: command line, memory, reservations and the
// boot processor, before any allocator exists.
#include "../mm/memblock_seam.h"
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#if __has_include(<libfdt.h>)
#include <libfdt.h>
#define HAVE_LIBFDT 1
#endif

extern "C" char _end[];

static phys_addr_t first_memblock_base = ~0u, first_memblock_size;
static char arch_description[128];

static void arch_description_append(const char* s) {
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

static void cmdline_set(const char* s, int len) {
    if (len > COMMAND_LINE_SIZE - 1) len = COMMAND_LINE_SIZE - 1;
    memcpy(boot_command_line, s, len);
    boot_command_line[len] = '\0';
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

// Early options this part owns.
static void early_params_parse() {
    extern int panic_on_oops;
    if (cmdline_has("oops=panic")) panic_on_oops = 1;
}

// Until the MMU maps all of RAM only the first bank (inside the initial
// 256 MiB block translation) may be handed out.
static void boot_alloc_limit_set() {
    if (first_memblock_base != 0) BUG();
    phys_addr_t lim = first_memblock_size < 0x10000000 ? first_memblock_size : 0x10000000;
    memblock_set_current_limit(lim);
}

#ifdef HAVE_LIBFDT
static u64 read_cells(const fdt32_t* p, int cells) {
    u64 v = 0;
    for (int i = 0; i < cells; i++) v = (v << 32) | fdt32_to_cpu(p[i]);
    return v;
}

static void scan_tree(const void* fdt) {
    if (fdt_check_header(fdt)) panic("BUG: Failed verifying flat device tree, bad version?");
    int root = 0;
    int len;
    const char* model = (const char*)fdt_getprop(fdt, root, "model", &len);
    if (model) {
        arch_description_append(model);
        arch_description_append(" ");
    }
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen >= 0) {
        const char* args = (const char*)fdt_getprop(fdt, chosen, "bootargs", &len);
        if (args && len > 0) cmdline_set(args, strnlen(args, len));
    }
    int ac = fdt_address_cells(fdt, root), sc = fdt_size_cells(fdt, root);
    if (ac < 1) ac = 1;
    if (sc < 0) sc = 1;
    for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
        const char* type = (const char*)fdt_getprop(fdt, node, "device_type", &len);
        if (!type || strcmp(type, "memory")) continue;
        const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
        for (int i = 0; reg && (i + 1) * (ac + sc) * 4 <= len; i++) {
            const fdt32_t* e = reg + i * (ac + sc);
            u64 size = read_cells(e + ac, sc);
            if (size) memory_range_add(read_cells(e, ac), size);
        }
    }
    boot_alloc_limit_set();
    early_params_parse();
    memblock_reserve(0, __pa(_end));
    memblock_reserve(boot_tree_phys, fdt_totalsize(fdt));
    int n = fdt_num_mem_rsv(fdt);
    for (int i = 0; i < n; i++) {
        uint64_t a, s;
        if (!fdt_get_mem_rsv(fdt, i, &a, &s) && s) memblock_reserve((phys_addr_t)a, (phys_addr_t)s);
    }
    const fdt32_t* rr = (const fdt32_t*)fdt_getprop(fdt, root, "reserved-ranges", &len);
    for (int i = 0; rr && (i + 1) * 16 <= len; i++) {
        u64 a = read_cells(rr + 4 * i, 2), s = read_cells(rr + 4 * i + 2, 2);
        if (s) memblock_reserve((phys_addr_t)a, (phys_addr_t)s);
    }
    bool boot_cpu = false;
    u32 boot_hwid = fdt_boot_cpuid_phys(fdt);
    for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
        const char* type = (const char*)fdt_getprop(fdt, node, "device_type", &len);
        if (!type || strcmp(type, "cpu")) continue;
        const fdt32_t* ids = (const fdt32_t*)fdt_getprop(fdt, node, "ibm,ppc-interrupt-server#s", &len);
        if (!ids) ids = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
        for (int i = 0; ids && (i + 1) * 4 <= len; i++)
            if (fdt32_to_cpu(ids[i]) == boot_hwid) boot_cpu = true;
    }
    if (!boot_cpu) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}
#else
// Without the device-tree library the console's fixed memory map is used.
static void scan_tree(const void*) {
    printk(KERN_WARNING "devtree: no flat-tree library linked; using the console's memory map\n");
    memory_range_add(0, 0x01800000);
    memory_range_add(0x10000000, 0x03e00000);
    boot_alloc_limit_set();
    early_params_parse();
    memblock_reserve(0, __pa(_end));
}
#endif

extern "C" void early_devtree_scan(void* tree) {
    scan_tree(tree);
    if (cur_cpu_spec) {
        arch_description_append(cur_cpu_spec->cpu_name);
    }
    (void)cmdline_has;
}
