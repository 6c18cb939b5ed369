// Stops the machine through the reboot call, for the boots that judge how
// the kernel ends a run (tests/boot/halt_tests.py, tests/harness/
// reboot_boots.py):
//
//   stop restart | restart2 TEXT | halt | poweroff
//   stop kexec DEVICE WORD...   loads the boot wrapper whose ELF file is
//                               at the start of DEVICE, each segment at its
//                               physical address with "-- WORD..." (the
//                               program its /init runs) in its command-line
//                               area, and boots it
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

constexpr unsigned kMagic1 = 0xfee1dead, kMagic2 = 672274793;
constexpr unsigned kArchPpc = 20u << 16;

struct segment {
    const void* buf;
    size_t bufsz;
    unsigned long mem;
    size_t memsz;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The console's cached and uncached views of memory name the same bytes.
uint32_t physical(uint32_t a) { return a >= 0x80000000u ? a & 0x1fffffffu : a; }

int fail(const char* what) {
    printf("stop: %s\n", what);
    return 1;
}

int kexec(const char* device, const char* cmdline) {
    static uint8_t file[8 << 20];
    int fd = open(device, O_RDONLY);
    if (fd < 0) return fail("cannot open the device");
    ssize_t size = 0, n;
    while (size < (ssize_t)sizeof file && (n = read(fd, file + size, sizeof file - size)) > 0) size += n;
    close(fd);
    if (size < 52 || memcmp(file, "\x7f" "ELF\x01\x02", 6)) return fail("no 32-bit big-endian ELF file");
    uint32_t phoff = be32(file + 28), shoff = be32(file + 32);
    unsigned phnum = be16(file + 44), shnum = be16(file + 48), shstrndx = be16(file + 50);
    // The command-line area: its address in memory.
    uint32_t area = 0, area_size = 0;
    const uint8_t* strtab = file + be32(file + shoff + shstrndx * 40 + 16);
    for (unsigned i = 0; i < shnum; i++) {
        const uint8_t* sh = file + shoff + i * 40;
        if (!strcmp((const char*)strtab + be32(sh), "__builtin_cmdline")) area = be32(sh + 12), area_size = be32(sh + 20);
    }
    if (!area || strlen(cmdline) >= area_size) return fail("no command-line area for the text");
    segment segs[16];
    unsigned nr = 0;
    for (unsigned i = 0; i < phnum && nr < 16; i++) {
        const uint8_t* ph = file + phoff + i * 32;
        if (be32(ph) != 1 || !be32(ph + 20)) continue;  // loadable, with memory
        uint32_t vaddr = be32(ph + 8), paddr = physical(be32(ph + 12)), filesz = be32(ph + 16), memsz = be32(ph + 20);
        uint32_t start = paddr & ~0xfffu, end = (paddr + memsz + 0xfff) & ~0xfffu;
        auto* buf = (uint8_t*)calloc(1, end - start);
        if (!buf) return fail("out of memory");
        memcpy(buf + (paddr - start), file + be32(ph + 4), filesz);
        if (area >= vaddr && area + area_size <= vaddr + memsz) {
            memset(buf + (paddr - start) + (area - vaddr), 0, area_size);
            memcpy(buf + (paddr - start) + (area - vaddr), cmdline, strlen(cmdline));
        }
        segs[nr++] = {buf, end - start, start, end - start};
    }
    long r = __sys_kexec_load(physical(be32(file + 24)), nr, segs, kArchPpc);
    if (r) {
        printf("stop: kexec_load gives %ld\n", r);
        return 1;
    }
    sync();
    printf("stop: %u segments loaded\n", nr);
    fflush(stdout);
    r = __sys_reboot(kMagic1, kMagic2, 0x45584543, nullptr);
    printf("stop: the kexec reboot gives %ld\n", r);
    return 1;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 2;
    const char* what = argv[1];
    if (!strcmp(what, "kexec")) {
        static char line[2048] = "--";
        for (int i = 3; i < argc; i++)
            if (snprintf(line + strlen(line), sizeof line - strlen(line), " %s", argv[i]) < 0) return 2;
        return argc > 3 ? kexec(argv[2], line) : 2;
    }
    unsigned cmd = !strcmp(what, "restart")    ? 0x01234567
                   : !strcmp(what, "restart2") ? 0xa1b2c3d4
                   : !strcmp(what, "halt")     ? 0xcdef0123
                   : !strcmp(what, "poweroff") ? 0x4321fedc
                                               : 0;
    if (!cmd || (cmd == 0xa1b2c3d4 && argc < 3)) return 2;
    sync();
    long r = __sys_reboot(kMagic1, kMagic2, cmd, cmd == 0xa1b2c3d4 ? argv[2] : nullptr);
    printf("stop: the reboot call gives %ld\n", r);
    return 1;
}
