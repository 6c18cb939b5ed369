// The console's platform set-up: heap, video blanking, device tree, EXI,
// the USB Gecko console, and the fix-up of /memory for the co-processor
// firmware's share of MEM2.
#include <orvex/compiler.h>

#include "io.h"
#include "ops.h"

namespace {

constexpr u32 MEM1_END = 0x01800000;
constexpr u32 MEM2_START = 0x10000000;
constexpr u32 MEM2_END = 0x14000000;
constexpr u32 MEM2_SIZE = MEM2_END - MEM2_START;

// Where the co-processor firmware publishes the address of its header.
constexpr u32 MINI_HDR_PTR = 0x13fffffc;
constexpr u32 MINI_DEFAULT_BOUNDARY = 0x13400000;

constexpr u32 VI_VTR = 0x0c002000;  // 16-bit vertical timing
constexpr u32 VI_VTO = 0x0c00200c;  // odd field
constexpr u32 VI_VTE = 0x0c002010;  // even field

constexpr u32 HW_EXI_ENABLE = 0x0d800070;

// The RAM that the head code's BAT map covers.
const addr_range mapped_ram[] = {
    {0x00000000, MEM1_END},
    {MEM2_START, MEM2_SIZE},
};

inline u32 read_word(u32 phys) { return *reinterpret_cast<volatile u32*>(phys); }

// Blank the picture: no active lines, with the field length unchanged.
void blank_video() {
    u16 vtr = in_be16(VI_VTR);
    u32 lines = (vtr >> 4) & 0x3ff;
    if (lines == 0) return;
    u32 vto = in_be32(VI_VTO);
    u32 vte = in_be32(VI_VTE);
    out_be16(VI_VTR, vtr & 0xc00f);
    out_be32(VI_VTO, vto + 2 * lines + 0x1fffe);
    out_be32(VI_VTE, vte + 2 * lines + 0x1fffe);
}

// The first MEM2 address the firmware keeps for itself.  The header must
// lie whole inside MEM2 and be word aligned before it is read at all.
u32 mini_boundary() {
    u32 hdr = read_word(MINI_HDR_PTR);
    if ((hdr & 3) || hdr < MEM2_START || hdr > MEM2_END - 8) {
        printf("mini: invalid hdr %08X\n", hdr);
        return MINI_DEFAULT_BOUNDARY;
    }
    const volatile u8* magic = reinterpret_cast<const volatile u8*>(hdr);
    if (magic[0] != 'I' || magic[1] != 'P' || magic[2] != 'C') {
        printf("mini: invalid magic\n");
        return MINI_DEFAULT_BOUNDARY;
    }
    u32 boundary = read_word(hdr + 4);
    if (boundary - MEM2_START > MEM2_SIZE) {
        printf("mini: invalid mem2_boundary %08X\n", boundary);
        return MINI_DEFAULT_BOUNDARY;
    }
    return boundary;
}

// Cut /memory at the top.  The console's own tree has three one-cell pairs
// with MEM2 last; any shape with one- or two-cell addresses and sizes is
// read the same way and every range that runs past the top is shortened,
// so the kernel never gets the firmware's memory.  A range that starts
// inside the firmware's share, or a "reg" that cannot be read, is covered
// by a reservation instead.
void trim_memory(void* node, u32 top) {
    constexpr int max_words = 64;
    u32 reg[max_words];
    int ac = fdt_wrapper_address_cells(), sc = fdt_wrapper_size_cells();
    int len = dt_ops.getprop(node, "reg", reg, sizeof(reg));
    int stride = (ac + sc) * 4;
    bool readable = ac >= 1 && ac <= 2 && sc >= 1 && sc <= 2 && len > 0 &&
                    len <= int(sizeof(reg)) && len % stride == 0;
    bool changed = false, covered = readable;
    for (int off = 0; readable && off < len / 4; off += ac + sc) {
        if (ac == 2 && reg[off] != 0) continue;  // above 4 GiB
        u64 start = reg[off + ac - 1];
        u64 size = sc == 2 ? (u64(reg[off + ac]) << 32) | reg[off + ac + 1] : reg[off + ac];
        if (start + size <= top || start >= MEM2_END) continue;
        if (start >= top) {
            covered = false;
            continue;
        }
        size = top - start;
        if (sc == 2) reg[off + ac] = 0;
        reg[off + ac + sc - 1] = u32(size);
        changed = true;
    }
    if (changed && dt_ops.setprop) {
        printf("top of MEM2 @ %08X\n", top);
        dt_ops.setprop(node, "reg", reg, len);
    }
    if (!covered && top < MEM2_END) {
        printf("warning: unexpected /memory, reserving %08X-%08X\n", top, MEM2_END);
        fdt_wrapper_add_reservation(top, MEM2_END - top);
    }
}

}  // namespace

extern "C" {

platform_ops_table platform_ops;
console_ops_table console_ops;
u32 heap_end;

void platform_init(unsigned long r3, unsigned long r4, unsigned long r5, unsigned long r6,
                   unsigned long r7) {
    u32 heap_start = u32(_end);
    if (heap_start < MEM1_END)
        heap_end = MEM1_END;
    else if (heap_start < MINI_DEFAULT_BOUNDARY)
        heap_end = MINI_DEFAULT_BOUNDARY;
    else {
        printf("no heap\n");
        exit();
    }

    blank_video();
    simple_alloc_init(_end, heap_end - heap_start, 32, 64);
    fdt_init_from_loader(reinterpret_cast<void*>(r3), r4, r5, mapped_ram, 2);

    out_be32(HW_EXI_ENABLE, in_be32(HW_EXI_ENABLE) | 1);
    if (ug_probe()) console_ops.write = ug_console_write;

    platform_ops.fixups = platform_fixups;
}

void platform_fixups() {
    // Said here, once a console exists, rather than when the tree was chosen.
    if (const char* note = fdt_loader_note()) printf("%s", note);

    void* mem = dt_ops.finddevice ? dt_ops.finddevice("/memory") : nullptr;
    if (!mem) {
        printf("Can't find memory node\n");
        exit();
    }
    if (!dt_ops.getprop) return;

    u32 boundary = mini_boundary();
    u32 top = MEM2_END;
    if (boundary != MEM2_END) {
        top = boundary;
        if (fdt_range_is_reserved(boundary, MEM2_END - boundary)) return;
    }

    trim_memory(mem, top);
}

__attribute__((noreturn)) void exit() {
    if (platform_ops.exit) platform_ops.exit();
    spin_forever();
}

}  // extern "C"
