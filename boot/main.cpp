// The loading sequence: fix-ups, /chosen, the kernel, the ramdisk, the
// command line, the packed tree and the jump into the kernel.
#include "ops.h"

namespace {

constexpr unsigned long HEADER_BYTES = 256;
constexpr u32 DEFAULT_CMDLINE_TIMEOUT = 5000;

struct loaded_kernel {
    void* addr;
    unsigned long size;
};

unsigned char elfheader[HEADER_BYTES];

inline unsigned long image_length() { return sym_addr(_orvimage_end) - sym_addr(_orvimage_start); }

inline void* current_sp() {
    void* sp;
    __asm__ __volatile__("mr %0,1" : "=r"(sp));
    return sp;
}

inline bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end) {
    return a_start < b_end && b_start < a_end;
}

u32 read_cell(void* node, const char* name, bool* ok) {
    u32 v[2] = {0, 0};
    int len = dt_ops.getprop(node, name, v, sizeof(v));
    *ok = len == 4 || (len == 8 && v[0] == 0);
    return len == 8 ? v[1] : v[0];
}

// A ramdisk that the loader's tree names is used only where nothing of ours
// lands on it: one under the kernel's destination is moved into the heap,
// one inside the wrapper or its heap is dropped.
void check_loader_initrd(void* chosen, unsigned long kernel_end) {
    bool ok_start, ok_end;
    if (dt_ops.getprop(chosen, "orvex,initrd-start", nullptr, 0) < 0) return;
    u32 start = read_cell(chosen, "orvex,initrd-start", &ok_start);
    u32 end = read_cell(chosen, "orvex,initrd-end", &ok_end);
    if (!ok_start || !ok_end || end <= start) return;  // the kernel judges it
    if (overlaps(start, end, u32(_bootpack_start), heap_end)) {
        printf("Loader initrd 0x%08x-0x%08x overlaps the wrapper, dropped\n\r", start, end);
        fdt_wrapper_delprop(chosen, "orvex,initrd-start");
        fdt_wrapper_delprop(chosen, "orvex,initrd-end");
        return;
    }
    if (!overlaps(start, end, 0, kernel_end)) return;
    u32 size = end - start;
    void* moved = boot_malloc(size);
    if (!moved) {
        printf("Loader initrd 0x%08x-0x%08x overlaps the kernel, dropped\n\r", start, end);
        fdt_wrapper_delprop(chosen, "orvex,initrd-start");
        fdt_wrapper_delprop(chosen, "orvex,initrd-end");
        return;
    }
    printf("Relocating loader initrd 0x%lx <- 0x%08x (0x%08x bytes)\n\r", (unsigned long)moved,
           start, size);
    memmove(moved, reinterpret_cast<void*>(start), size);
    u32 new_start = u32(moved), new_end = u32(moved) + size;
    dt_ops.setprop(chosen, "orvex,initrd-start", &new_start, 4);
    dt_ops.setprop(chosen, "orvex,initrd-end", &new_end, 4);
}

void prep_kernel(loaded_kernel* result, void* chosen) {
    unsigned long ilen = image_length();
    elf_info ei{};
    bool uncompressed = false;

    long len = partial_decompress(_orvimage_start, ilen, elfheader, HEADER_BYTES, 0);
    if (len == -1) {
        printf("No valid compressed data found, assume uncompressed data\n\r");
        uncompressed = true;
        unsigned long n = ilen < HEADER_BYTES ? ilen : HEADER_BYTES;
        memset(elfheader, 0, HEADER_BYTES);
        memcpy(elfheader, _orvimage_start, n);
    }

    if (!parse_elf64(elfheader, &ei) && !parse_elf32(elfheader, &ei)) {
        printf("Error: not a valid PPC32 or PPC64 ELF file!\n\r");
        exit();
    }
    if (platform_ops.image_header_hook) platform_ops.image_header_hook(elfheader);

    printf("Allocating 0x%lx bytes for kernel...\n\r", ei.memsize);
    void* addr = nullptr;
    if (platform_ops.kernel_alloc) {
        addr = platform_ops.kernel_alloc(ei.memsize);
        if (!addr) {
            printf("Can't allocate memory for kernel image!\n\r");
            exit();
        }
    } else {
        if (ei.loadsize > (unsigned long)_start) {
            printf("Insufficient memory for kernel at address 0! (_start=%p, uncompressed size=%08lx)\n\r",
                   _start, ei.loadsize);
            exit();
        }
        if (ei.memsize > (unsigned long)_end) {
            printf("The final kernel image would overwrite the device tree\n\r");
            exit();
        }
    }
    loaded_kernel_end = u32(addr) + ei.memsize;
    if (!image_has_initrd()) check_loader_initrd(chosen, loaded_kernel_end);

    if (uncompressed) {
        // The segment must lie inside the carried image.
        if (ei.elfoffset > ilen || ei.loadsize > ilen - ei.elfoffset) {
            printf("Error: kernel segment 0x%lx+0x%lx lies outside the image (0x%lx bytes)\n\r",
                   ei.elfoffset, ei.loadsize, ilen);
            exit();
        }
        memmove(addr, _orvimage_start + ei.elfoffset, ei.loadsize);
        printf("0x%lx bytes of uncompressed data copied\n\r", ei.loadsize);
    } else {
        printf("Decompressing (0x%p <- 0x%p:0x%p)...\n\r", addr, _orvimage_start, _orvimage_end);
        len = verified_decompress(_orvimage_start, ilen, addr, ei.loadsize, ei.elfoffset);
        if (len < 0) {
            printf("Decompression failed with error code %ld\n\r", len);
            exit();
        }
        if ((unsigned long)len != ei.loadsize) {
            printf("Decompression error: got 0x%lx bytes, expected 0x%lx.\n\r", len, ei.loadsize);
            exit();
        }
        printf("Done! Decompressed 0x%lx bytes\n\r", ei.loadsize);
    }

    flush_cache(addr, ei.loadsize);
    result->addr = addr;
    result->size = ei.memsize;
}

// A ramdisk carried in the wrapper's own image.
void attach_initrd(void* chosen, const loaded_kernel& kernel) {
    unsigned long start = (unsigned long)_initrd_start;
    unsigned long size = sym_addr(_initrd_end) - sym_addr(_initrd_start);
    printf("Attached initrd image at 0x%p-0x%p\n\r", _initrd_start, _initrd_end);
    if (kernel.size > start) {
        printf("Allocating 0x%lx bytes for initrd ...\n\r", size);
        void* moved = boot_malloc(size);
        if (!moved) {
            printf("Can't allocate memory for initial ramdisk !\n\r");
            exit();
        }
        printf("Relocating initrd 0x%lx <- 0x%p (0x%lx bytes)\n\r", (unsigned long)moved,
               _initrd_start, size);
        memmove(moved, _initrd_start, size);
        start = (unsigned long)moved;
    }
    printf("initrd head: 0x%lx\n\r", *reinterpret_cast<unsigned long*>(start));
    u32 cell = start;
    dt_ops.setprop(chosen, "orvex,initrd-start", &cell, 4);
    cell = start + size;
    dt_ops.setprop(chosen, "orvex,initrd-end", &cell, 4);
}

void prep_cmdline(void* chosen) {
    u32 timeout = DEFAULT_CMDLINE_TIMEOUT;
    u32 v;
    if (dt_ops.getprop(chosen, "orvex,cmdline-timeout", &v, sizeof(v)) == 4) timeout = v;

    if (cmdline[0] == '\0') {
        int n = dt_ops.getprop(chosen, "bootargs", cmdline, sizeof(cmdline) - 1);
        if (n < 0) cmdline[0] = '\0';
        cmdline[sizeof(cmdline) - 1] = '\0';
    }

    printf("\n\rOrvex/PowerPC load: %s", cmdline);
    if (console_ops.edit_cmdline && timeout)
        console_ops.edit_cmdline(cmdline, sizeof(cmdline), timeout);
    cmdline[sizeof(cmdline) - 1] = '\0';
    printf("\n\r");
    dt_ops.setprop(chosen, "bootargs", cmdline, strlen(cmdline) + 1);
}

}  // namespace

extern "C" {

u32 loaded_kernel_end;

__attribute__((noreturn)) void start() {
    if (console_ops.open && console_ops.open() < 0) exit();
    if (platform_ops.fixups) platform_ops.fixups();

    printf("\n\rbootpack starting: loaded at 0x%p (sp: 0x%p)\n\r", _start, current_sp());

    void* chosen = dt_ops.finddevice("/chosen");
    if (!chosen) chosen = dt_ops.create_node(nullptr, "chosen");
    if (!chosen) {
        printf("Can't create /chosen\n\r");
        exit();
    }

    loaded_kernel kernel{};
    prep_kernel(&kernel, chosen);
    if (image_has_initrd()) attach_initrd(chosen, kernel);
    prep_cmdline(chosen);

    printf("Finalizing device tree...");
    unsigned long ft_addr = dt_ops.finalize();
    printf(" flat tree at 0x%lx\n\r", ft_addr);

    if (console_ops.close) console_ops.close();

    if (platform_ops.kernel_entry)
        platform_ops.kernel_entry(reinterpret_cast<void*>(ft_addr), kernel.addr);
    else
        enter_kernel(kernel.addr, reinterpret_cast<void*>(ft_addr));

    printf("Error: Orvex kernel returned to bootpack boot wrapper!\n\r");
    exit();
}

}  // extern "C"
