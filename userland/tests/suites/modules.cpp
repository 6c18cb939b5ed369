// The module loader from user mode: a small module loads and unloads, and
// damaged copies of it (a seeded table of byte flips and truncations, and
// crafted faults of its structure) are refused with an error, never an
// oops that would end the calling process.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
constexpr const char* kModule = "/test/flip_mod.ko";
unsigned char image[16384], copy[16384];
long image_len;

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
unsigned be16(const unsigned char* p) { return (unsigned)(p[0] << 8 | p[1]); }
void put32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void need_module() {
    int fd = open(kModule, O_RDONLY);
    if (fd < 0) utest_skip("no test module in the ramdisk");
    image_len = read(fd, image, sizeof(image));
    close(fd);
    if (image_len <= 52) utest_skip("the test module cannot be read");
    if (geteuid() != 0) utest_skip("loading modules needs root");
}

// The section table of the image.
struct section {
    unsigned name, type, flags, offset, size, link, info, entsize;
};
int sections(const unsigned char* img, section* out, int cap) {
    unsigned shoff = be32(img + 32), shnum = be16(img + 48);
    int n = 0;
    for (unsigned i = 0; i < shnum && n < cap; i++, n++) {
        const unsigned char* h = img + shoff + 40 * i;
        out[n] = {be32(h), be32(h + 4), be32(h + 8), be32(h + 16), be32(h + 20), be32(h + 24), be32(h + 28),
                  be32(h + 36)};
    }
    return n;
}

// Unloads every module /proc/modules lists (a damaged name may have
// loaded under another name).
void unload_all() {
    static char list[4096];
    if (utest_read_file("/proc/modules", list, sizeof(list)) <= 0) return;
    for (char* line = list; *line;) {
        char* end = strchr(line, '\n');
        char* space = strchr(line, ' ');
        if (space && (!end || space < end)) {
            *space = 0;
            long u = __sys_delete_module(line, O_NONBLOCK);
            if (u != 0) printf("# unloading %s: %ld\n", line, u);
        }
        if (!end) break;
        line = end + 1;
    }
}

// Loads len bytes of copy: 0, or the error number.
int load(long len) {
    long r = __sys_init_module(copy, len, "");
    if (r == 0) {
        unload_all();
        return 0;
    }
    return (int)-r;
}

bool refusal(int err) { return err == ENOEXEC || err == EINVAL; }

unsigned long long rng;
unsigned next_random() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (unsigned)(rng >> 16);
}
}  // namespace

UTEST(modules, intact_module_loads_and_unloads) {
    need_module();
    memcpy(copy, image, image_len);
    long r = __sys_init_module(copy, image_len, "value=5");
    if (r == -ENOSYS) utest_skip("no module loading");
    CHECK(r == 0);
    CHECK(__sys_init_module(copy, image_len, "") == -EEXIST);
    CHECK(__sys_delete_module("flip_mod", O_NONBLOCK) == 0);
}

// Faults of the structure the loader checks, each refused with -8 or -22.
UTEST(modules, crafted_faults_are_refused) {
    need_module();
    section s[64];
    int n = sections(image, s, 64);
    REQUIRE(n > 3);
    int symtab = -1, ksymtab = -1, text = -1;
    for (int i = 0; i < n; i++)
        if (s[i].type == 2) symtab = i;
    const unsigned char* shstr = image + s[be16(image + 50)].offset;
    for (int i = 0; i < n; i++) {
        if (!strcmp((const char*)shstr + s[i].name, "__ksymtab")) ksymtab = i;
        if (!strcmp((const char*)shstr + s[i].name, ".text")) text = i;
    }
    REQUIRE(symtab > 0 && ksymtab > 0 && text > 0);
    unsigned shoff = be32(image + 32);
    struct fault {
        const char* what;
        long at;         // byte offset in the image
        unsigned value;  // 32-bit word written there (or the length)
        bool truncate;
    };
    // A defined symbol of __ksymtab's section, and one of .text.
    long ksym = -1, tsym = -1;
    for (unsigned k = 1; k < s[symtab].size / 16; k++) {
        const unsigned char* e = image + s[symtab].offset + 16 * k;
        if (be16(e + 14) == (unsigned)ksymtab && ksym < 0) ksym = s[symtab].offset + 16 * k;
        if (be16(e + 14) == (unsigned)text && tsym < 0) tsym = s[symtab].offset + 16 * k;
    }
    const fault faults[] = {
        {"a 51-byte image", 0, 51, true},
        {"a header only", 0, 52, true},
        {"the section table cut", 0, shoff + 40, true},
        {"e_shoff past the end", 32, 0x7ffffff0, false},
        {"e_shnum huge", 48, 0xffff0000 | be16(image + 50), false},
        {"e_shstrndx out of range", 48, (unsigned)n << 16 | 0xfff0, false},
        {"symbol table link out of range", (long)(shoff + 40 * symtab + 24), 0x1000, false},
        {"symbol table size not whole", (long)(shoff + 40 * symtab + 20), s[symtab].size + 0x10000, false},
        {"a section past the end", (long)(shoff + 40 * ksymtab + 16), 0x7fff0000, false},
        {"a section wrapping", (long)(shoff + 40 * ksymtab + 20), 0xfffffff0, false},
        {"an exported symbol outside its section", ksym >= 0 ? ksym + 4 : -1, 0x100000, false},
        {"a text symbol outside its section", tsym >= 0 ? tsym + 4 : -1, 0x40000, false},
        {"a symbol of an absent section", ksym >= 0 ? ksym + 12 : -1, 0x0000fe00, false},
    };
    for (const fault& f : faults) {
        if (f.at < 0) continue;
        memcpy(copy, image, image_len);
        long len = image_len;
        if (f.truncate)
            len = f.value;
        else
            put32(copy + f.at, f.at == ksym + 12 ? (be32(copy + f.at) & 0xffff0000) | 0xfe00 : f.value);
        int err = load(len);
        if (!refusal(err)) {
            printf("# %s: error %d\n", f.what, err);
            CHECK(refusal(err));
        }
    }
}

// Byte flips anywhere outside the code and what places it, and truncations at any length:
// each load either works (and the module unloads) or is refused with an
// error; the test process always lives on.
UTEST(modules, seeded_flips_and_truncations) {
    need_module();
    section s[64];
    int n = sections(image, s, 64);
    rng = 0x5eed0f11ull;
    int loaded = 0, refused = 0, other = 0, truncations = 0, truncations_refused = 0;
    for (int round = 0; round < 400; round++) {
        memcpy(copy, image, image_len);
        long len = image_len;
        if (round % 5 == 4) {
            len = 1 + next_random() % (image_len - 1);
        } else {
            long at;
            bool in_code;
            do {
                at = next_random() % image_len;
                in_code = false;
                // Code, and what places code (relocations and symbol
                // values): a flip there can make well-formed code that
                // runs astray, which no check of the image can see.
                for (int i = 0; i < n; i++) {
                    bool shapes_code = ((s[i].flags & 4) && s[i].type != 8) || s[i].type == 2 || s[i].type == 4 ||
                                       s[i].type == 9;
                    if (shapes_code && at >= (long)s[i].offset && at < (long)(s[i].offset + s[i].size)) in_code = true;
                }
            } while (in_code);
            copy[at] ^= (unsigned char)(1 + next_random() % 255);
        }
        int err = load(len);
        if (len < image_len) {
            truncations++;
            if (refusal(err)) truncations_refused++;
        }
        if (err == 0)
            loaded++;
        else if (refusal(err))
            refused++;
        else
            other++;
    }
    printf("# %d loaded, %d refused with -8 or -22, %d with other errors\n", loaded, refused, other);
    CHECK(loaded + refused + other == 400);
    // How many flips are refused depends on where they land in this
    // build's image; a cut image never loads (its section table is last).
    CHECK(truncations == 80 && truncations_refused == truncations);
}

// Parameters of built-in code: under the module their name starts with,
// and under "kernel" without one; writes go to the variable.
UTEST(modules, built_in_parameters_in_sysfs) {
    char buf[64];
    REQUIRE(utest_read_file("/sys/module/kernel/parameters/pause_on_oops", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "0\n"));
    REQUIRE(utest_read_file("/sys/module/printk/parameters/time", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "Y\n") || !strcmp(buf, "N\n"));
    CHECK(utest_read_file("/sys/module/printk/parameters/printk.time", buf, sizeof(buf)) < 0);
    int fd = open("/sys/module/kernel/parameters/pause_on_oops", O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "3", 1) == 1);
    close(fd);
    REQUIRE(utest_read_file("/sys/module/kernel/parameters/pause_on_oops", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "3\n"));
    fd = open("/sys/module/kernel/parameters/pause_on_oops", O_WRONLY);
    CHECK(fd >= 0 && write(fd, "0", 1) == 1);
    close(fd);
}
