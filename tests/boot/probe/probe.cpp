// The stand-in kernel of the boot tests: reports over the USB Gecko what the
// wrapper handed over (registers, the tree, memory) and powers off.  With
// "probe.mini=MODE" on the command line it first changes the firmware's
// header, with "probe.tree=MODE" it builds a loader tree of its own; then it
// enters the wrapper again, as the loader would, so the wrapper's second run
// shows how it takes that header or tree.
#include <libfdt.h>

#include <orvex/compiler.h>

#include "io.h"
#include "ops.h"

// Runs probe_main up to twice in one boot. The first pass reports the registers and tree it was
// given, applies the changes the command line asks for, leaves PASS_MAGIC at PASS_MARK and jumps
// back through probe_reenter. The second pass finds the mark, reports what it was handed this time
// and powers off. Without a valid request the first pass powers off as well. Trees are edited in
// scratch and then moved to the address their mode names.
extern "C" char _end[];
extern "C" void probe_reenter(u32 entry, u32 r3, u32 r5, u32 msr_ee);

namespace {

constexpr u32 GECKO = 0x0d006814;  // EXI channel 1
constexpr u32 GPIO_OUT = 0x0d8000c0, GPIO_DIR = 0x0d8000c4;
constexpr u32 GPIO_SHUTDOWN = 1u << 1;
constexpr u32 MINI_HDR_PTR = 0x13fffffc;
constexpr u32 PASS_MARK = 0x12000000;  // MEM2 scratch word, survives a re-entry
constexpr u32 PASS_MAGIC = 0x50524f42;
constexpr u32 CANARY = 0x0b5e55ed;

u32 bss_canary;  // not cleared by the wrapper: it survives a re-entry

// One exchange on the bus: select, load the command, start, wait until the start bit clears,
// deselect, then take the answer from the data register.
u32 gecko(u32 cmd) {
    out_be32(GECKO, 0xd0);
    out_be32(GECKO + 0x10, cmd);
    out_be32(GECKO + 0x0c, 0x19);
    while (in_be32(GECKO + 0x0c) & 1) {
    }
    out_be32(GECKO, 0);
    return in_be32(GECKO + 0x10);
}

void gecko_write(const char* s, int len) {
    for (int i = 0; i < len; i++) {
        // Tries are counted afresh for each character; running out drops the rest of the string
        // instead of hanging the boot.
        int tries = 1000;
        while (!(gecko(0xc0000000) & 0x04000000))
            if (--tries == 0) return;  // no adapter: say nothing
        // The character goes into bits 20 to 27 of the command: 'A' (0x41) gives 0xb4100000. Going
        // through u8 keeps a negative char from spreading ones into the command bits.
        gecko(0xb0000000 | u32(u8(s[i])) << 20);
    }
}

inline u32& word(u32 phys) { return *reinterpret_cast<u32*>(phys); }

__attribute__((noreturn)) void power_off() {
    printf("probe: power off\n");
    out_be32(GPIO_DIR, in_be32(GPIO_DIR) | GPIO_SHUTDOWN);
    out_be32(GPIO_OUT, in_be32(GPIO_OUT) | GPIO_SHUTDOWN);
    spin_forever();
}

// Returns the text just after the needle, which runs on to the end of the string, so callers
// compare only a mode name's length.
const char* find(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (strncmp(hay, needle, n) == 0) return hay + n;
    return nullptr;
}

// Changes the firmware's header as the mode says; false for an unknown mode.
bool set_up_mini(const char* mode) {
    u32 hdr = word(MINI_HDR_PTR);
    struct { const char* name; u32 pointer; } pointers[] = {
        {"zero", 0}, {"unaligned", 0x13fff002}, {"straddle", 0x13fffffc}, {"top", 0x14000000},
    };
    // Moves only the pointer, to values that probe_main's own check rejects: 0x13fffffc is
    // aligned, but an 8-byte header there would end past 0x14000000.
    for (auto& p : pointers)
        if (strncmp(mode, p.name, strlen(p.name)) == 0) return word(MINI_HDR_PTR) = p.pointer, true;
    struct { const char* name; u32 boundary; } boundaries[] = {
        {"low", 0x0f000000}, {"full", 0x14000000}, {"mid", 0x13800000},
    };
    // Leaves the header where it is and replaces its word at offset 4, which probe_main prints as
    // the boundary.
    for (auto& b : boundaries)
        if (strncmp(mode, b.name, strlen(b.name)) == 0) return word(hdr + 4) = b.boundary, true;
    if (strncmp(mode, "magic", 5) == 0) return *reinterpret_cast<char*>(hdr) = 'X', true;
    return false;
}

constexpr u32 LOADER_COPY = 0x11000000;
// libfdt wants a tree aligned to 8 bytes, so edits are made here, and the "unaligned" mode takes
// effect only in the final move.
alignas(8) char scratch[16384];

struct tree_mode {
    const char* name;
    u32 addr;
    u32 r5;
};
const tree_mode tree_modes[] = {
    {"good", LOADER_COPY, 0},        {"unaligned", LOADER_COPY + 4, 0},
    {"r5", LOADER_COPY, 1},          {"badmagic", LOADER_COPY, 0},
    {"wrapper", 0x00c00000, 0},      {"nomemory", LOADER_COPY, 0},
    {"twopairs", LOADER_COPY, 0},    {"fwrange", LOADER_COPY, 0},
    {"initrd-low", LOADER_COPY, 0},  {"initrd-wrapper", LOADER_COPY, 0},
};
constexpr char INITRD_HEAD[] = "INITRD!!";
char initrd_area[256];  // inside the kernel's memory: the wrapper must move it

void set_reg(void* t, const u32* cells, int n) {
    // Room for six cells, so n must not exceed 6.
    fdt32_t v[6];
    for (int i = 0; i < n; i++) v[i] = cpu_to_fdt32(cells[i]);
    fdt_setprop(t, fdt_path_offset(t, "/memory@0"), "reg", v, n * 4);
}

void set_initrd(void* t, u32 start, u32 end) {
    // The offset stays good for both calls: setting a property moves only what follows the node's
    // own header.
    int chosen = fdt_path_offset(t, "/chosen");
    fdt_setprop_u32(t, chosen, "orvex,initrd-start", start);
    fdt_setprop_u32(t, chosen, "orvex,initrd-end", end);
}

// A copy of the tree the probe was handed, marked and edited as the mode
// says, where the mode puts it; the re-entry's r5.  Null for no mode.
const tree_mode* set_up_tree(const void* tree, const char* mode) {
    for (const auto& m : tree_modes) {
        size_t n = strlen(m.name);
        // The name must end at a space or at the end of the string: "r5" matches "r5 quiet" but
        // not "r55".
        if (strncmp(mode, m.name, n) != 0 || (mode[n] && mode[n] != ' ')) continue;
        void* t = scratch;
        fdt_open_into(tree, t, sizeof(scratch));
        fdt_add_subnode(t, 0, "probe-copy");
        if (strcmp(m.name, "nomemory") == 0) fdt_del_node(t, fdt_path_offset(t, "/memory@0"));
        if (strcmp(m.name, "twopairs") == 0) {
            // Address and size pairs: 24 MiB from 0 and 64 MiB from 0x10000000, ending at
            // 0x14000000.
            const u32 reg[] = {0, 0x01800000, 0x10000000, 0x04000000};
            set_reg(t, reg, 4);
        }
        if (strcmp(m.name, "fwrange") == 0) {
            // The second range is the last 512 KiB below 0x14000000, which holds the word at
            // MINI_HDR_PTR.
            const u32 reg[] = {0, 0x01800000, 0x13f80000, 0x00080000};
            set_reg(t, reg, 4);
        }
        if (strcmp(m.name, "initrd-low") == 0) {
            // sizeof counts the terminating null, which the %s in report_tree relies on.
            memcpy(initrd_area, INITRD_HEAD, sizeof(INITRD_HEAD));
            u32 phys = u32(uintptr_t(initrd_area)) - 0xc0000000;
            set_initrd(t, phys, phys + sizeof(initrd_area));
        }
        if (strcmp(m.name, "initrd-wrapper") == 0) set_initrd(t, 0x00900000, 0x00901000);
        fdt_pack(t);
        u32 size = fdt_totalsize(t);
        // Spoiled only after packing, because fdt_pack refuses a tree with a wrong magic number.
        if (strcmp(m.name, "badmagic") == 0) word(u32(uintptr_t(scratch))) = 0x12345678;
        memmove(reinterpret_cast<void*>(m.addr), t, size);
        return &m;
    }
    return nullptr;
}

void report_tree(const void* fdt) {
    int chosen = fdt_path_offset(fdt, "/chosen");
    int len = 0;
    const char* args = chosen >= 0 ? static_cast<const char*>(fdt_getprop(fdt, chosen, "bootargs", &len)) : nullptr;
    printf("probe: bootargs (%d bytes) \"%s\"\n", len, args ? args : "");
    const fdt32_t* rs = static_cast<const fdt32_t*>(fdt_getprop(fdt, chosen, "orvex,initrd-start", &len));
    const fdt32_t* re = static_cast<const fdt32_t*>(fdt_getprop(fdt, chosen, "orvex,initrd-end", nullptr));
    if (rs && re) {
        u32 start = fdt32_ld(rs);
        printf("probe: initrd 0x%08x-0x%08x\n", start, fdt32_ld(re));
        if (start >= 0x00800000 && start < 0x01800000)
            printf("probe: initrd head %s\n", reinterpret_cast<const char*>(start));
    }
    // set_up_tree adds this node to its copy, so finding it shows that the wrapper kept the tree
    // it was handed.
    printf("probe: tree is %s\n", fdt_path_offset(fdt, "/probe-copy") >= 0 ? "the loader's" : "the carried one");

    int mem = fdt_path_offset(fdt, "/memory@0");
    if (mem < 0) mem = fdt_path_offset(fdt, "/memory");
    const fdt32_t* reg = static_cast<const fdt32_t*>(fdt_getprop(fdt, mem, "reg", &len));
    printf("probe: memory");
    for (int i = 0; reg && i < len / 4; i++) printf(" %08x", fdt32_ld(reg + i));
    printf("\n");
    for (int i = 0, n = fdt_num_mem_rsv(fdt); i < n; i++) {
        u64 a, s;
        fdt_get_mem_rsv(fdt, i, &a, &s);
        printf("probe: reserved %08x+%08x\n", u32(a), u32(s));
    }
}

}  // namespace

extern "C" {

console_ops_table console_ops;

void probe_main(void* tree, u32 r4, u32 r5, u32 here, u32 msr) {
    console_ops.write = gecko_write;
    bool second = word(PASS_MARK) == PASS_MAGIC;
    printf("probe: entered at 0x%08x r3=0x%08x r4=0x%x r5=0x%x msr ir/dr %s ee %s\n", here - 4,
           u32(uintptr_t(tree)), r4, r5, (msr & 0x30) == 0x30 ? "on" : "off",
           (msr & 0x8000) ? "on" : "off");

    u32 hid0;
    __asm__ __volatile__("mfspr %0,1008" : "=r"(hid0));
    printf("probe: hid0 %08x\n", hid0);

    u32 t = u32(uintptr_t(tree));
    u32 kernel_end = u32(uintptr_t(_end)) - 0xc0000000;
    int rc = fdt_check_header(tree);
    if (rc) {
        printf("probe: bad tree: %s\n", fdt_strerror(rc));
    } else {
        // A packed tree ends with its strings block and has no slack: strings at 0x1000 of size
        // 0x200 give a total of 0x1200.
        bool packed = fdt_totalsize(tree) == fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree);
        printf("probe: tree version %u, %s, %s the kernel\n", fdt_version(tree),
               packed ? "packed" : "not packed", t >= kernel_end ? "above" : "inside");
        report_tree(tree);
    }

    u32 hdr = word(MINI_HDR_PTR);
    // The pointer may be one that set_up_mini changed, so it is followed only if it is aligned and
    // both header words fit below 0x14000000.
    if (!(hdr & 3) && hdr >= 0x10000000 && hdr <= 0x14000000 - 8)
        printf("probe: mini boundary %08x\n", word(hdr + 4));

    if (second) {
        // The mark outlives a re-entry, so it is cleared to keep a later start from looking like a
        // second pass.
        word(PASS_MARK) = 0;
        printf("probe: second entry, kernel memory %s\n", bss_canary == CANARY ? "kept" : "cleared");
        power_off();
    }
    // A tree that failed the header check yields no arguments, so no mode is tried and the probe
    // powers off.
    const char* args = rc ? nullptr : static_cast<const char*>(fdt_getprop(tree,
                                           fdt_path_offset(tree, "/chosen"), "bootargs", nullptr));
    const char* mode = args ? find(args, "probe.mini=") : nullptr;
    const char* tmode = args ? find(args, "probe.tree=") : nullptr;
    // r3 stays 0 unless a tree mode matches, so the other modes re-enter without handing over a
    // tree.
    u32 r3 = 0, r5_again = 0;
    bool again = mode && set_up_mini(mode);
    bool ee = args && find(args, "probe.ee");
    again |= ee;
    if (args && find(args, "probe.caches")) {
        // Caches on, no invalidate pending: the wrapper must leave them so.
        hid0 &= ~0x0c00u;
        __asm__ __volatile__("mtspr 1008,%0; isync" : : "r"(hid0));
        again = true;
    }
    if (tmode) {
        if (const tree_mode* m = set_up_tree(tree, tmode)) {
            again = true;
            r3 = m->addr;
            r5_again = m->r5;
        }
    }
    if (again) {
        bss_canary = CANARY;
        word(PASS_MARK) = PASS_MAGIC;
        printf("probe: re-entering bootpack at 0x80800000 r3=0x%08x r5=0x%x ee %s\n", r3, r5_again,
               ee ? "on" : "off");
        // 0x8000 is the external-interrupt bit of the MSR, the one reported as ee on entry.
        probe_reenter(0x80800000, r3, r5_again, ee ? 0x8000 : 0);
    }
    power_off();
}

}  // extern "C"
