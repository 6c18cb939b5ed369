// The module loader from user mode: a small module loads and unloads, and
// damaged copies of it (a seeded table of byte flips and truncations, and
// crafted faults of its structure) are refused with an error, never an
// oops that would end the calling process.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
constexpr const char* kModule = "/test/flip_mod.ko";
// A module whose code calls the kernel: its code is relocated.
constexpr const char* kRelocatedModule = "/test/pkeys/sha256_mod.ko";
unsigned char image[32768], copy[32768];
long image_len;

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
unsigned be16(const unsigned char* p) { return (unsigned)(p[0] << 8 | p[1]); }
void put32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void need_module(const char* path = kModule) {
    int fd = open(path, O_RDONLY);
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

// Loads len bytes of copy in a child process with a value for the
// module's parameter, which then reads and sets that parameter through
// sysfs and unloads whatever loaded: the load's error (0 when it loaded
// and unloaded), or a fault: the child died by a signal, did not end within
// 4 s, the unload failed, or the kernel logged an oops or a warning.
enum load_fault { FAULT_NONE, FAULT_SIGNAL, FAULT_HANG, FAULT_UNLOAD, FAULT_LOGGED };
const char* const kFaultNames[] = {"", "the loading process died", "the load did not end", "the unload failed",
                                   "the kernel logged a fault"};
int load_in_child(long len, load_fault* fault) {
    *fault = FAULT_NONE;
    klogctl(SYSLOG_ACTION_CLEAR, nullptr, 0);
    pid_t pid = fork();
    if (pid == 0) {
        long r = __sys_init_module(copy, len, "value=5");
        if (r != 0) _exit((int)-r & 0x7f);
        static char list[4096];
        long u = 0;
        if (utest_read_file("/proc/modules", list, sizeof(list)) > 0) {
            char* space = strchr(list, ' ');
            if (space) *space = 0;
            // A damaged name may have loaded under another one.
            char param[128], value[32];
            snprintf(param, sizeof(param), "/sys/module/%s/parameters/value", list);
            utest_read_file(param, value, sizeof(value));
            utest_write_once(param, "9");
            u = __sys_delete_module(list, O_NONBLOCK);
            // A damage that dropped the exit pointer leaves a module that
            // can only be forced out.
            if (u == -EBUSY) u = __sys_delete_module(list, O_NONBLOCK | O_TRUNC);
        }
        _exit(u == 0 ? 0 : 0xff);
    }
    if (pid < 0) return -1;
    int status = 0;
    pid_t w = 0;
    for (unsigned long pause = 100, waited = 0; waited < 4000000 && (w = waitpid(pid, &status, WNOHANG)) == 0;
         waited += pause, pause = pause < 50000 ? pause * 2 : pause)
        usleep(pause);
    if (w == 0) {
        *fault = FAULT_HANG;
        return -1;
    }
    if (WIFSIGNALED(status))
        *fault = FAULT_SIGNAL;
    else if (WEXITSTATUS(status) == 0xff)
        *fault = FAULT_UNLOAD;
    // At the start of a kernel line (after its time stamp), where a name
    // the damage made up cannot stand.
    static const char* const kFaultWords[] = {"] Oops: ", "] WARNING: ", "] BUG: ", "] Call Trace:", "] ------------[ cut here",
                                              "] Unable to handle"};
    for (const char* word : kFaultWords)
        if (*fault == FAULT_NONE && utest_log_contains(word)) *fault = FAULT_LOGGED;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The byte ranges of the image that the loader reads and checks: the
// section table, the symbol table and its strings, the relocations of
// loaded sections, ".modinfo", the exported symbols, the parameters and
// the module record.
struct byte_range {
    long start, len;
};
int checked_ranges(byte_range* out, int cap) {
    section s[64];
    int n = sections(image, s, 64), k = 0;
    const unsigned char* shstr = image + s[be16(image + 50)].offset;
    out[k++] = {(long)be32(image + 32), 40L * n};
    for (int i = 1; i < n && k < cap; i++) {
        const char* name = (const char*)shstr + s[i].name;
        bool wanted = s[i].type == 2 || !strcmp(name, ".modinfo") || !strcmp(name, "__ksymtab") ||
                      !strcmp(name, "__param") || !strcmp(name, ".gnu.linkonce.this_module");
        if (s[i].type == 2 && s[i].link < (unsigned)n) out[k++] = {(long)s[s[i].link].offset, (long)s[s[i].link].size};
        if (s[i].type == 4 && s[i].info < (unsigned)n && (s[s[i].info].flags & 2)) wanted = true;
        if (wanted && k < cap) out[k++] = {(long)s[i].offset, (long)s[i].size};
    }
    return k;
}

// Damages found by probing the loader, each once a fault of its own.
UTEST(modules, named_damages_are_refused) {
    need_module();
    section s[64];
    int n = sections(image, s, 64);
    const unsigned char* shstr = image + s[be16(image + 50)].offset;
    int record = -1, ksymtab = -1, symtab = -1, rela_record = -1, rela_ksymtab = -1;
    for (int i = 1; i < n; i++) {
        const char* name = (const char*)shstr + s[i].name;
        if (!strcmp(name, ".gnu.linkonce.this_module")) record = i;
        if (!strcmp(name, "__ksymtab")) ksymtab = i;
        if (s[i].type == 2) symtab = i;
    }
    for (int i = 1; i < n; i++) {
        if (s[i].type == 4 && (int)s[i].info == record) rela_record = i;
        if (s[i].type == 4 && (int)s[i].info == ksymtab) rela_ksymtab = i;
    }
    REQUIRE(record > 0 && ksymtab > 0 && symtab > 0 && rela_record > 0 && rela_ksymtab > 0);
    long shoff = be32(image + 32);
    // The relocation that fills the record's exit pointer (offset 376).
    long exit_rela = -1;
    for (unsigned r = 0; r < s[rela_record].size / 12; r++)
        if (be32(image + s[rela_record].offset + 12 * r) == 376) exit_rela = s[rela_record].offset + 12 * r;
    REQUIRE(exit_rela > 0);
    // A parameter's permission word (offset 12 of its 20-byte entry).
    long param_perm = -1;
    int param = -1, rela_param = -1;
    for (int i = 1; i < n; i++)
        if (!strcmp((const char*)shstr + s[i].name, "__param")) param_perm = s[i].offset + 12, param = i;
    REQUIRE(param_perm > 0);
    for (int i = 1; i < n; i++)
        if (s[i].type == 4 && (int)s[i].info == param) rela_param = i;
    REQUIRE(rela_param > 0);
    // The symbol-index byte (the lowest of the three) of the relocations
    // that fill the parameter's operations (offset 8) and variable (16),
    // and what makes either name the exit function instead.
    long ops_rela = -1, arg_rela = -1;
    for (unsigned r = 0; r < s[rela_param].size / 12; r++) {
        long at = s[rela_param].offset + 12 * r;
        if (be32(image + at) == 8) ops_rela = at + 6;
        if (be32(image + at) == 16) arg_rela = at + 6;
    }
    REQUIRE(ops_rela > 0 && arg_rela > 0);
    unsigned exit_sym = be32(image + exit_rela + 4) >> 8;
    REQUIRE(exit_sym < 256);
    struct damage {
        const char* what;
        long at;
        unsigned char mask;
        bool must_refuse;  // else it loads and unloads
    } damages[] = {
        // The exported symbols' relocations read from inside the symbol
        // table: sorting them for the branch stubs rewrites symbols, whose
        // names then lie anywhere.
        {"the offset of the exported symbols' relocations", shoff + 40 * rela_ksymtab + 19, 0x67, true},
        {"the record's write flag cleared", shoff + 40 * record + 11, 0x01, false},
        {"a parameter's permission word", param_perm, 0xa2, true},
        {"the exit pointer past .text", exit_rela + 11, 0x11, true},
        // Parameter operations or a variable in the read-only code: the
        // load's "value=5" would call a null set routine or write the code.
        {"the parameter's operations in code", ops_rela, (unsigned char)(image[ops_rela] ^ exit_sym), true},
        {"the parameter's variable in code", arg_rela, (unsigned char)(image[arg_rela] ^ exit_sym), true},
        // The parameter's owner (offset 4 of its entry), whose lock
        // setting it takes.
        {"the parameter's owner", param_perm - 12 + 5, 0x5d, true},
        // The variable moved into the module record behind it (the
        // addend's low byte): setting it would overwrite the kernel's
        // fields.
        {"the parameter's variable in the record", arg_rela + 5, 0x93, true},
    };
    for (const damage& d : damages) {
        memcpy(copy, image, image_len);
        copy[d.at] ^= d.mask;
        load_fault fault;
        int err = load_in_child(image_len, &fault);
        bool as_expected = d.must_refuse ? refusal(err) : err == 0;
        if (fault != FAULT_NONE || !as_expected) {
            printf("# %s (byte %#lx ^ %#x): error %d, %s\n", d.what, d.at, d.mask, err, kFaultNames[fault]);
            utest_print_log_lines("");
            CHECK(fault == FAULT_NONE);
            CHECK(as_expected);
        }
        if (fault == FAULT_HANG) return;
    }
    memcpy(copy, image, image_len);
    load_fault fault;
    CHECK(load_in_child(image_len, &fault) == 0 && fault == FAULT_NONE);
}

// Whether a flip of the byte at `at` of the relocated module makes other
// well-formed code, which no check of the image can tell from the real
// one: a symbol moved (its value, size, or section within the table), a
// relocation moved inside its section, given another addend, type or
// symbol of the table. Flips of the high bytes of a relocation's offset
// or symbol index, of the rest of a symbol and of everything else the
// loader reads stay in.
bool makes_other_code(long at) {
    section s[64];
    int n = sections(image, s, 64);
    for (int i = 1; i < n; i++) {
        if (at < (long)s[i].offset || at >= (long)(s[i].offset + s[i].size)) continue;
        long field = at - (long)s[i].offset;
        if (s[i].type == 2) {
            field %= 16;
            return (field >= 4 && field < 12) || field == 15;
        }
        if (s[i].type == 4) {
            field %= 12;
            return (field >= 2 && field < 4) || field >= 6;
        }
    }
    return false;
}

// Seeded byte flips over what the loader reads of the module at path,
// and truncations at any length: each load either works (and the module
// unloads) or is refused with an error; the kernel never oopses, warns or
// hangs, and the intact image still loads afterwards.
void seeded_flips(const char* path, unsigned long long seed, int flips, int cuts, bool relocated) {
    need_module(path);
    byte_range ranges[32];
    int nranges = checked_ranges(ranges, 32);
    long total = 0;
    for (int i = 0; i < nranges; i++) total += ranges[i].len;
    REQUIRE(nranges >= (relocated ? 6 : 8) && total > 0);
    section s[64];
    long shoff = be32(image + 32), nsections = sections(image, s, 64);
    alarm(200);
    // Error messages go to the log, not the console, while the flips run.
    klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1);
    rng = seed;
    int loaded = 0, refused = 0, other = 0, faults = 0, truncations = 0, truncations_refused = 0;
    const int kFlips = flips, kTruncations = cuts;
    int other_errors[128] = {};
    for (int round = 0; round < kFlips + kTruncations && faults < 5; round++) {
        memcpy(copy, image, image_len);
        long len = image_len, at = -1;
        unsigned char mask = 0;
        if (round >= kFlips) {
            len = 1 + next_random() % (image_len - 1);
        } else {
            long pick = next_random() % total;
            for (int i = 0; i < nranges && at < 0; i++) {
                if (pick < ranges[i].len) at = ranges[i].start + pick;
                pick -= ranges[i].len;
            }
            // Where the code's bytes come from is the code itself: a
            // flip there makes other well-formed code, which no check of
            // the image can tell from the real one.
            long entry = (at - shoff) / 40, field = (at - shoff) % 40;
            // Code cut short or lengthened is other code too.
            bool code_size = relocated && field >= 20 && field < 24;
            if ((at >= shoff && entry < nsections && (s[entry].flags & 4) && ((field >= 16 && field < 20) || code_size)) ||
                (relocated && makes_other_code(at))) {
                round--;
                continue;
            }
            mask = (unsigned char)(1 + next_random() % 255);
            // Loaded data made read-only or code (its write or execute
            // flag) is other well-formed placement: the module's own code
            // then faults on its own data.
            if (relocated && at >= shoff && entry < nsections && (s[entry].flags & 2) && field == 11) mask &= ~5;
            if (!mask) {
                round--;
                continue;
            }
            copy[at] ^= mask;
        }
        load_fault fault;
        int err = load_in_child(len, &fault);
        if (fault != FAULT_NONE) {
            faults++;
            printf("# byte %#lx ^ %#x, length %ld: error %d, %s\n", at, mask, len, err, kFaultNames[fault]);
            utest_print_log_lines("");
            if (fault == FAULT_HANG) break;
        }
        if (len < image_len) {
            truncations++;
            if (refusal(err)) truncations_refused++;
        }
        if (err == 0)
            loaded++;
        else if (refusal(err))
            refused++;
        else {
            other++;
            if (err > 0 && err < 128) other_errors[err]++;
        }
    }
    klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 7);
    for (int e = 1; e < 128; e++)
        if (other_errors[e]) printf("# error %d: %d times\n", e, other_errors[e]);
    printf("# %s: %d loaded, %d refused with -8 or -22, %d with other errors, %d faults\n", path, loaded, refused,
           other, faults);
    CHECK(faults == 0);
    CHECK(loaded + refused + other == kFlips + kTruncations);
    // A cut image never loads (its section table is last).
    CHECK(truncations == kTruncations && truncations_refused == truncations);
    memcpy(copy, image, image_len);
    load_fault fault;
    CHECK(load_in_child(image_len, &fault) == 0 && fault == FAULT_NONE);
}

UTEST(modules, seeded_flips_and_truncations) { seeded_flips(kModule, 0x5eed0f11ull, 3000, 80, false); }

// The same over a module whose code carries relocations (calls into the
// kernel): a flip the loader lets through must not leave code that was
// relocated only in part.
UTEST(modules, seeded_flips_of_a_module_with_relocated_code) {
    seeded_flips(kRelocatedModule, 0x5eed2256ull, 600, 24, true);
}

// Damages of the relocated module's relocation sections: each refused
// with -8, never a module whose code runs unrelocated (an unload that
// then spins for good).
UTEST(modules, relocation_section_damages_are_refused) {
    need_module(kRelocatedModule);
    section s[64];
    int n = sections(image, s, 64);
    const unsigned char* shstr = image + s[be16(image + 50)].offset;
    int text = -1, rela_text = -1, comment = -1, symtab = -1;
    for (int i = 1; i < n; i++) {
        const char* name = (const char*)shstr + s[i].name;
        if (!strcmp(name, ".text")) text = i;
        if (!strcmp(name, ".comment")) comment = i;
        if (s[i].type == 2) symtab = i;
    }
    for (int i = 1; i < n; i++)
        if (s[i].type == 4 && (int)s[i].info == text) rela_text = i;
    REQUIRE(text > 0 && rela_text > 0 && comment > 0 && symtab > 0);
    long shoff = be32(image + 32);
    long rt = shoff + 40 * rela_text;
    // A symbol of a section that is not loaded (a debug section's own).
    unsigned debug_sym = 0;
    for (unsigned k = 1; k < s[symtab].size / 16 && !debug_sym; k++) {
        unsigned shndx = be16(image + s[symtab].offset + 16 * k + 14);
        if (shndx && shndx < (unsigned)n && !(s[shndx].flags & 2)) debug_sym = k;
    }
    long first_rela = s[rela_text].offset;
    // A relocation that patches a whole word (not a half in its aligned
    // word), moved to the last bytes of its section.
    long word_rela = -1;
    for (unsigned k = 0; k < s[rela_text].size / 12 && word_rela < 0; k++) {
        unsigned type = image[first_rela + 12 * k + 7];
        if (type == 1 || type == 10 || type == 26) word_rela = first_rela + 12 * (long)k;
    }
    struct damage {
        const char* what;
        long at;
        unsigned value;  // the 32-bit word written there
    } damages[] = {
        // The top byte of .rela.text's sh_info: an index past the table.
        {"the target index past the table", rt + 28, s[rela_text].info ^ 0x10000000u},
        {"the target index 0", rt + 28, 0},
        {"the relocations' own index as target", rt + 28, (unsigned)rela_text},
        {"another loaded section as target", rt + 28, (unsigned)text + 4},
        {"the relocations typed as notes", rt + 4, 7},
        {"a relocation against a symbol of a section not loaded", debug_sym ? first_rela + 4 : -1,
         debug_sym << 8 | (be32(image + first_rela + 4) & 0xff)},
        {"a word patched across its section's end", word_rela, s[text].size - 1},
        // An empty-typed section's name is read too.
        {"an empty section's name past the names", shoff + 40 * comment + 0, 0x00fffff0},
    };
    for (const damage& d : damages) {
        if (d.at < 0) continue;
        memcpy(copy, image, image_len);
        put32(copy + d.at, d.value);
        if (!strcmp(d.what, "an empty section's name past the names")) put32(copy + d.at + 4, 0);
        load_fault fault;
        int err = load_in_child(image_len, &fault);
        if (fault != FAULT_NONE || err != ENOEXEC) {
            printf("# %s: error %d, %s\n", d.what, err, kFaultNames[fault]);
            utest_print_log_lines("");
        }
        CHECK(fault == FAULT_NONE && err == ENOEXEC);
        if (fault == FAULT_HANG) return;
    }
    memcpy(copy, image, image_len);
    load_fault fault;
    CHECK(load_in_child(image_len, &fault) == 0 && fault == FAULT_NONE);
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
