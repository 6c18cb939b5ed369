// Core dumps from user mode: a forked child killed by SIGABRT writes an
// ELF core file named by the pattern, and its parent sees the core bit.
#include <orvex/binfmts.h>
#include <orvex/coredump.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "user_program.h"

extern binary_format elf_format;
extern "C" const u32 ktest_core_prog[], ktest_core_prog_end[];

// data[0] = 0x11223344; fork; the child sends itself SIGABRT; the parent
// records the child's pid and status.
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_core_prog\n"
        "ktest_core_prog:\n"
        "  lis 8, 0x1122\n  ori 8, 8, 0x3344\n  stw 8, 0(31)\n"
        "  li 0, 2\n  sc\n"
        "  cmpwi 3, 0\n  bne 1f\n"
        "  li 0, 20\n  sc\n  li 4, 6\n  li 0, 37\n  sc\n"
        "  li 3, 1\n  li 0, 1\n  sc\n"
        "1: stw 3, 4(31)\n"
        "  li 3, -1\n  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
        "  trap\n"
        ".globl ktest_core_prog_end\n"
        "ktest_core_prog_end:\n"
        ".previous\n");

namespace {
u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

// Runs prog in an address space of its own, as if exec had loaded it with
// format fmt, under the dump pattern and core-size limit given (both put
// back afterwards). got receives the three words the program leaves in
// its data page; the result is run_in_address_space's (1: it reached its
// end), 0 when the address space could not be set up.
unsigned long run_dumping_program(const char* pattern, u32 core_limit, binary_format* fmt, const u32* prog,
                                  const u32* prog_end, u32 got[3]) {
    using ktest_user::kData;
    char saved_pattern[sizeof(core_pattern)];
    memcpy(saved_pattern, core_pattern, sizeof(saved_pattern));
    strcpy(core_pattern, pattern);
    u32 saved_limit = current->signal->rlim[RLIMIT_CORE].rlim_cur;
    current->signal->rlim[RLIMIT_CORE].rlim_cur = core_limit;
    unsigned long result = 0;
    memset(got, 0, 3 * sizeof(u32));
    {
        ktest_user::own_address_space space;
        u32 zero[4] = {};
        if (space.mm() && copy_to_user(user_ptr_from_addr<void>(kData), zero, sizeof(zero)) == 0) {
            space.mm()->binfmt = fmt;
            result = ktest_user::run_in_address_space(prog, prog_end);
            if (copy_from_user(got, user_ptr_from_addr<const void>(kData), 3 * sizeof(u32))) result = 0;
        }
    }
    current->signal->rlim[RLIMIT_CORE].rlim_cur = saved_limit;
    memcpy(core_pattern, saved_pattern, sizeof(saved_pattern));
    return result;
}
}  // namespace

KTEST(coredump_user, abort_writes_an_elf_core) {
    using ktest_user::kData;
    u32 got[3];
    KT_CHECK_EQ(run_dumping_program("/kt_core.%e.%s", 0xffffffffu, &elf_format, ktest_core_prog, ktest_core_prog_end,
                                    got),
                1ul);
    KT_CHECK_EQ(got[2], 0x86u);  // SIGABRT with the core bit

    char name[48];
    snprintf(name, sizeof(name), "/kt_core.%s.6", current->comm);
    for (char* c = name + 1; *c; c++)
        if (*c == '/') *c = '!';
    file* f = filp_open(name, O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ((u32)(f->inode->i_mode & 0777), 0600u);
    static u8 buf[8192];
    s64 pos = 0;
    long n = kernel_read(f, buf, sizeof(buf), &pos);
    KT_ASSERT(n >= 52);
    KT_CHECK(!memcmp(buf, "\x7f" "ELF\x01\x02\x01", 7));
    KT_CHECK_EQ(be16(buf + 16), 4u);   // a core file
    KT_CHECK_EQ(be16(buf + 18), 20u);  // PowerPC
    u32 phnum = be16(buf + 44);
    KT_ASSERT(phnum >= 3 && 52 + phnum * 32 <= (u32)n);
    const u8* note_ph = buf + 52;
    KT_CHECK_EQ(be32(note_ph), 4u);
    u32 noff = be32(note_ph + 4), nsize = be32(note_ph + 16);
    KT_ASSERT(noff + nsize <= (u32)n);
    // The notes, in order: status, process, signal, auxiliary vector.
    u32 types[8] = {}, nnotes = 0, status_sig = 0, siginfo_sig = 0;
    char psname[17] = {};
    for (u32 at = noff; at < noff + nsize && nnotes < 8;) {
        u32 namesz = be32(buf + at), descsz = be32(buf + at + 4), type = be32(buf + at + 8);
        const u8* desc = buf + at + 12 + ((namesz + 3) & ~3u);
        KT_CHECK(!memcmp(buf + at + 12, "CORE", 5));
        types[nnotes++] = type;
        if (type == 1) status_sig = be32(desc);
        if (type == 3) memcpy(psname, desc + 32, 16);
        if (type == 0x53494749u) siginfo_sig = be32(desc);
        at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    KT_CHECK_EQ(types[0], 1u);
    KT_CHECK_EQ(types[1], 3u);
    KT_CHECK_EQ(types[2], 0x53494749u);
    KT_CHECK_EQ(types[3], 6u);
    KT_CHECK_EQ(status_sig, 6u);
    KT_CHECK_EQ(siginfo_sig, 6u);
    KT_CHECK_STREQ(psname, current->comm);
    // The data page is a loadable segment holding what the program stored.
    bool found = false;
    for (u32 i = 1; i < phnum; i++) {
        const u8* ph = buf + 52 + 32 * i;
        KT_CHECK_EQ(be32(ph), 1u);
        if (be32(ph + 8) != kData) continue;
        found = true;
        KT_CHECK_EQ(be32(ph + 16), 4096u);
        u32 off = be32(ph + 4);
        u8 word[4];
        s64 p2 = off;
        KT_ASSERT(kernel_read(f, word, 4, &p2) == 4);
        KT_CHECK_EQ(be32(word), 0x11223344u);
    }
    KT_CHECK(found);
    fput(f);
    init_unlink(name);
}

extern "C" const u8 core_helper_image[], core_helper_image_end[];

// A pipe pattern runs the helper with the expanded arguments and the dump
// on its standard input; a core-size limit of 0, which stops file dumps,
// does not stop it. With a pipe-dump limit the dump waits for the helper.
KTEST(coredump_user, pipe_pattern_feeds_a_helper) {
    file* h = filp_open("/cdp.helper", O_CREAT | O_RDWR | O_TRUNC, 0755);
    KT_ASSERT(!IS_ERR(h));
    s64 hp = 0;
    kernel_write(h, core_helper_image, core_helper_image_end - core_helper_image, &hp);
    fput(h);
    int saved_pipe_limit = core_pipe_limit;
    core_pipe_limit = 1;
    u32 got[3];
    KT_CHECK_EQ(
        run_dumping_program("|/cdp.helper %p  %e", 0, &elf_format, ktest_core_prog, ktest_core_prog_end, got), 1ul);
    core_pipe_limit = saved_pipe_limit;
    KT_CHECK_EQ(got[2], 0x86u);

    char want[48];
    int wn = snprintf(want, sizeof(want), "%u %s\n", got[1], current->comm);
    for (char* c = want; *c; c++)
        if (*c == '/') *c = '!';
    file* f = filp_open("/cdp.out", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    static u8 buf[4096];
    s64 pos = 0;
    long n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    KT_ASSERT(n > wn + 52);
    KT_CHECK(!memcmp(buf, want, (size_t)wn));
    const u8* elf = buf + wn;
    KT_CHECK(!memcmp(elf, "\x7f" "ELF\x01\x02\x01", 7));
    KT_CHECK_EQ(be16(elf + 16), 4u);
}

// As ktest_core_prog, but the child shares its parent's descriptor table
// (clone with CLONE_FILES and SIGCHLD).
extern "C" const u32 ktest_core_shared_files_prog[], ktest_core_shared_files_prog_end[];
__asm__(".section .rodata.ktest_user, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_core_shared_files_prog\n"
        "ktest_core_shared_files_prog:\n"
        "  li 3, 0x411\n  li 4, 0\n  li 0, 120\n  sc\n"
        "  cmpwi 3, 0\n  bne 1f\n"
        "  li 0, 20\n  sc\n  li 4, 6\n  li 0, 37\n  sc\n"
        "  li 3, 1\n  li 0, 1\n  sc\n"
        "1: stw 3, 4(31)\n"
        "  li 3, -1\n  addi 4, 31, 8\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
        "  trap\n"
        ".globl ktest_core_shared_files_prog_end\n"
        "ktest_core_shared_files_prog_end:\n"
        ".previous\n");

namespace {
// What the dumping task looked like while its format wrote the dump.
struct dump_view {
    int dumps;
    fd_table* table;        // the dumping task's descriptor table
    bool freeze_held_off;   // a freezer of the file system could not get in
    bool marked_dumping;    // the allocator kills nobody on its behalf
};
dump_view seen;
binary_format watching_elf;

int watching_core_dump(void* info) {
    auto* cs = (coredump_state*)info;
    seen.dumps++;
    seen.table = current->files;
    seen.marked_dumping = current->process_flags & PF_DUMPCORE;
    super_block* sb = cs->file->inode->i_sb;
    seen.freeze_held_off = !down_write_trylock(&sb->s_writers[0]);
    if (!seen.freeze_held_off) up_write(&sb->s_writers[0]);
    return elf_format.core_dump(info);
}
}  // namespace

// The dumping task writes with a descriptor table of its own, not the one
// it shared with its parent, and inside the file system's write freeze
// protection: a freeze waits until the dump is written. It is marked as
// dumping core meanwhile.
KTEST(coredump_user, dump_runs_with_a_private_table_inside_the_freeze_protection) {
    watching_elf = elf_format;
    INIT_LIST_HEAD(&watching_elf.link);
    watching_elf.core_dump = watching_core_dump;
    seen = {};
    u32 got[3];
    fd_table* shared = current->files;
    KT_CHECK_EQ(run_dumping_program("/kt_core_priv.%s", 0xffffffffu, &watching_elf, ktest_core_shared_files_prog,
                                    ktest_core_shared_files_prog_end, got),
                1ul);
    KT_CHECK_EQ(got[2], 0x86u);
    KT_CHECK_EQ(seen.dumps, 1);
    KT_CHECK(seen.table && seen.table != shared);
    KT_CHECK_EQ(current->files, shared);
    KT_CHECK(seen.freeze_held_off);
    KT_CHECK(seen.marked_dumping);
    init_unlink("/kt_core_priv.6");
}
