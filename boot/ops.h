// The wrapper's hook tables and the services reached through them.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <orvex/types.h>

extern "C" {

struct platform_ops_table {
    void (*fixups)();
    void (*image_header_hook)(void* header);
    void* (*malloc)(unsigned long size);
    void (*free)(void* ptr);
    void* (*realloc)(void* ptr, unsigned long size);
    void (*exit)();
    void* (*kernel_alloc)(unsigned long size);
    void (*kernel_entry)(void* tree, void* entry);
};

struct console_ops_table {
    int (*open)();
    void (*write)(const char* buf, int len);
    void (*edit_cmdline)(char* buf, int len, unsigned int timeout);
    void (*close)();
    void* data;
};

struct dt_ops_table {
    void* (*finddevice)(const char* path);
    int (*getprop)(const void* node, const char* name, void* buf, int buflen);
    int (*setprop)(const void* node, const char* name, const void* buf, int buflen);
    int (*del_node)(const void* node);
    void* (*get_parent)(const void* node);
    void* (*create_node)(const void* parent, const char* name);
    void* (*find_node_by_prop_value)(const void* prev, const char* name, const char* val, int len);
    void* (*find_node_by_compatible)(const void* prev, const char* compat);
    unsigned long (*finalize)();
    char* (*get_path)(const void* node, char* buf, int len);
};

extern platform_ops_table platform_ops;
extern console_ops_table console_ops;
extern dt_ops_table dt_ops;

// A range of RAM, start and size.
struct addr_range {
    u32 start;
    u32 size;
};

// Link-layout symbols.
extern char _start[], _bootpack_start[], _etext[], _end[], __bss_start[];
extern char _dtb_start[], _dtb_end[];
extern char _orvimage_start[], _orvimage_end[];
extern char _initrd_start[], _initrd_end[];
extern char cmdline[2048];

// Head code and platform (platform.cpp, crt0.S).
void platform_init(unsigned long r3, unsigned long r4, unsigned long r5, unsigned long r6,
                   unsigned long r7);
void platform_fixups();
__attribute__((noreturn)) void exit();
void enter_kernel(void* entry, void* tree);
extern u32 heap_end;

// Main sequence (main.cpp).
__attribute__((noreturn)) void start();

// Decompression and ELF checks (gunzip.cpp, elf.cpp).
struct elf_info {
    unsigned long loadsize;
    unsigned long memsize;
    unsigned long elfoffset;
};
long partial_decompress(void* inbuf, unsigned long input_size, void* outbuf,
                        unsigned long output_size, unsigned long skip);
// Inflates to the end of the stream and checks the gzip trailer as well.
long verified_decompress(void* inbuf, unsigned long input_size, void* outbuf,
                         unsigned long output_size, unsigned long skip);
int parse_elf32(void* hdr, elf_info* info);
int parse_elf64(void* hdr, elf_info* info);

// Device tree (fdt_wrappers.cpp).
void fdt_init(void* blob);
void fdt_init_from_loader(void* tree, unsigned long r4, unsigned long r5, const addr_range* ranges,
                          int count);
int fdt_range_is_reserved(u64 start, u64 size);
int fdt_wrapper_add_reservation(u64 start, u64 size);
int fdt_wrapper_delprop(const void* node, const char* name);
int fdt_wrapper_address_cells();
int fdt_wrapper_size_cells();
void loader_fdt_kentry(void* tree, void* entry);
void* fdt_loader_tree();
const char* fdt_loader_note();
extern u32 loaded_kernel_end;

// Allocator (simple_alloc.cpp).
void* simple_alloc_init(char* base, unsigned long heap_size, unsigned long granularity,
                        unsigned long max_allocs);
void* simple_malloc(unsigned long size);
void simple_free(void* ptr);
void* simple_realloc(void* ptr, unsigned long size);

// USB Gecko console (ugecko.cpp).
void* ug_probe();
void ug_console_write(const char* buf, int len);
void ug_putc(char c);
u32 ug_io_transaction(u32 in);
extern u32 ug_io_base;

// Formatted output (stdio.cpp).
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vsprintf(char* buf, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);

// Caches.
void flush_cache(void* start, unsigned long len);

// Memory and strings (string.cpp).
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* backwards_memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
void* memchr(const void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strcpy(char* dst, const char* src);
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);

}  // extern "C"

// The address of a link-layout symbol, hidden from the optimiser: symbols
// such as _initrd_start and _initrd_end may be the same address.
inline unsigned long sym_addr(const void* sym) {
    unsigned long v;
    __asm__("" : "=r"(v) : "0"(sym));
    return v;
}

inline bool image_has_initrd() { return sym_addr(_initrd_end) > sym_addr(_initrd_start); }

// Malloc through the hook table (0 when there is none).
inline void* boot_malloc(unsigned long size) {
    return platform_ops.malloc ? platform_ops.malloc(size) : nullptr;
}
inline void boot_free(void* p) {
    if (platform_ops.free) platform_ops.free(p);
}
