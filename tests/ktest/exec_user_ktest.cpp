// Program loading from a ramfs file: a static program built by the target
// tool chain runs in a new process with its arguments, environment and
// auxiliary vector; malformed programs are refused before the caller's
// program is lost; "#!" lines name their interpreter and one argument.
#include <orvex/user_ptr.h>
#include <orvex/binfmts.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/time.h>
#include <orvex/time_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "user_program.h"

extern "C" {
extern const u8 exec_probe_image[], exec_probe_image_end[];
extern const u8 exec_again_image[], exec_again_image_end[];
extern const u8 exec_interp_image[], exec_interp_image_end[];
extern const u8 exec_pie_image[], exec_pie_image_end[];
extern const u8 exec_thread_image[], exec_thread_image_end[];
extern const u8 exec_idcheck_image[], exec_idcheck_image_end[];
extern const u8 exec_vfork_image[], exec_vfork_image_end[];
extern const u8 exec_pause_image[], exec_pause_image_end[];
__noreturn void kernel_thread_exit(long code);
void exec_stack_warning_rearm();
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, void* ru);
}

namespace {

void write_file(const char* name, const void* data, size_t len, u16 mode) {
    file* f = filp_open(name, O_CREAT | O_RDWR | O_TRUNC, mode);
    if (IS_ERR(f)) return;
    s64 pos = 0;
    kernel_write(f, data, len, &pos);
    fput(f);
}

void ensure_dir(const char* name) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, PW_DIRECTORY);
    if (IS_ERR(d)) return;
    vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, 0755);
    path_create_done(&parent, d);
}

const char* const* g_argv;
const char* g_path;
bool g_no_new_privs;
bool g_random_layout;  // the child keeps the randomised layout
void (*g_edit_creds)(cred* c);  // the child's credentials before its exec
task_struct* g_child;           // the child, kept (with a reference) when set to non-null
void (*g_before_exec)();        // run by the child just before its exec
void (*g_after_exec)();         // and once its exec succeeded, before the program starts
unsigned long g_clone_flags;    // more flags for the child

int exec_child(void*) {
    static const char* const envp[] = {"HOME=/", "TERM=orvex", nullptr};
    // The probes report their stack as the fixed layout places it.
    if (!g_random_layout) current->personality |= 0x40000;
    if (g_no_new_privs) current->atomic_flags |= 1;
    if (g_edit_creds) {
        cred* c = prepare_creds();
        g_edit_creds(c);
        cred_install_new(c);
    }
    if (g_child) g_child = get_task_struct(current);
    if (g_before_exec) g_before_exec();
    int err = exec_kernel_program(g_path, g_argv, envp);
    if (!err && g_after_exec) g_after_exec();
    if (!err) return 0;  // on to the new program
    kernel_thread_exit((long)((-err) & 0xff) << 8);
}

// Runs the program in a child process; its wait status.
int run_program(const char* prog, const char* const* argv) {
    g_path = prog;
    g_argv = argv;
    int pid = spawn_user_mode_thread(exec_child, nullptr, SIGCHLD | g_clone_flags);
    if (pid < 0) return pid;
    // The status goes to the test data page, as to user memory.
    int* st = (int*)ktest_user::map_data_for_kernel();
    long r = wait4_kernel(pid, as_user_ptr(st), 0, nullptr);
    ktest_user::unmap_data_for_kernel();
    return r == pid ? (int)ktest_user::data()[0] : (int)r;
}

u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The probe's copy of its stack: [0xafc00000 - size, 0xafc00000).
struct stack_copy {
    u8* bytes;
    long size;
    u32 base() const { return 0xafc00000u - (u32)size; }
    u32 word(u32 addr) const { return be32(bytes + (addr - base())); }
    const char* str(u32 addr) const { return (const char*)bytes + (addr - base()); }
};

stack_copy read_out(const char* name) {
    stack_copy c{(u8*)kmalloc(65536, GFP_KERNEL), 0};
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f) || !c.bytes) return c;
    s64 pos = 0;
    c.size = kernel_read(f, c.bytes, 65536, &pos);
    fput(f);
    return c;
}

// The value of an auxiliary-vector entry in the probe's stack copy (the
// vector follows argc, the arguments, the environment and their ends).
u32 auxv_value(const stack_copy& s, u32 type) {
    u32 a = s.base() + 4;
    while (s.word(a)) a += 4;
    a += 4;
    while (s.word(a)) a += 4;
    for (a += 4; s.word(a); a += 8)
        if (s.word(a) == type) return s.word(a + 4);
    return ~0u;
}

void install_probe() {
    ensure_dir("/ex");
    write_file("/ex/probe", exec_probe_image, exec_probe_image_end - exec_probe_image, 0755);
}

}  // namespace

KTEST(exec_user, static_program_stack_and_auxiliary_vector) {
    install_probe();
    static const char* const argv[] = {"/ex/probe", "/ex/out", "third arg", nullptr};
    int status = run_program("/ex/probe", argv);
    KT_CHECK_EQ(status, 42 << 8);
    stack_copy s = read_out("/ex/out");
    KT_ASSERT(s.size > 64);
    u32 sp = s.base();
    KT_CHECK_EQ(sp & 15u, 0u);
    KT_CHECK_EQ(s.word(sp), 3u);
    KT_CHECK(!strcmp(s.str(s.word(sp + 4)), "/ex/probe"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 8)), "/ex/out"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 12)), "third arg"));
    KT_CHECK_EQ(s.word(sp + 16), 0u);
    KT_CHECK(!strcmp(s.str(s.word(sp + 20)), "HOME=/"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 24)), "TERM=orvex"));
    KT_CHECK_EQ(s.word(sp + 28), 0u);
    u32 av = sp + 32;
    KT_CHECK_EQ(s.word(av), 22u);
    KT_CHECK_EQ(s.word(av + 4), 22u);
    KT_CHECK_EQ(s.word(av + 8), 22u);
    KT_CHECK_EQ(s.word(av + 12), 22u);
    u32 pagesz = 0, clktck = 0, entry = 0, phnum = 0, execfn = 0, random = 0;
    bool has_execfd = false;
    u32 a = av;
    while (s.word(a) != 0 && a < 0xafc00000u - 8) {
        u32 t = s.word(a), v = s.word(a + 4);
        if (t == 6) pagesz = v;
        if (t == 17) clktck = v;
        if (t == 9) entry = v;
        if (t == 5) phnum = v;
        if (t == 31) execfn = v;
        if (t == 25) random = v;
        if (t == 2) has_execfd = true;
        a += 8;
    }
    KT_CHECK_EQ(s.word(a - 16), 27u);
    KT_CHECK_EQ(s.word(a - 12), 0x21u);
    KT_CHECK_EQ(s.word(a - 8), 28u);
    KT_CHECK_EQ(s.word(a - 4), 0x40u);
    KT_CHECK_EQ(s.word(a + 4), 0u);
    KT_CHECK_EQ(pagesz, 4096u);
    KT_CHECK_EQ(clktck, 100u);
    KT_CHECK_EQ(entry, be32(exec_probe_image + 24));
    KT_CHECK_EQ(phnum, (u32)(exec_probe_image[44] << 8 | exec_probe_image[45]));
    KT_CHECK(!has_execfd);
    KT_CHECK(execfn > sp && !strcmp(s.str(execfn), "/ex/probe"));
    KT_CHECK(random > sp && random < 0xafc00000u - 16);
    kfree(s.bytes);
}

// Twelve arguments of 4000 bytes fill a strings area of a dozen pages,
// more than its first slots hold: every byte arrives in order.
KTEST(exec_user, long_argument_list_spans_many_pages) {
    install_probe();
    constexpr int kBig = 12;
    constexpr unsigned kLen = 4000;
    char* big = (char*)kmalloc(kBig * (kLen + 1), GFP_KERNEL);
    KT_ASSERT(big);
    const char* argv[kBig + 3] = {"/ex/probe", "/ex/long-out"};  // its own file: the probe does not truncate
    for (int i = 0; i < kBig; i++) {
        char* a = big + i * (kLen + 1);
        for (unsigned k = 0; k < kLen; k++) a[k] = (char)('a' + (i + k) % 26);
        a[kLen] = 0;
        argv[2 + i] = a;
    }
    argv[kBig + 2] = nullptr;
    KT_CHECK_EQ(run_program("/ex/probe", argv), 42 << 8);
    stack_copy s = read_out("/ex/long-out");
    KT_ASSERT(s.size > (long)(kBig * kLen));
    u32 sp = s.base();
    KT_CHECK_EQ(s.word(sp), (u32)(kBig + 2));
    for (int i = 0; i < kBig; i++) {
        u32 at = s.word(sp + 4 * (3 + i));
        KT_ASSERT(at > sp && at + kLen < 0xafc00000u);
        KT_CHECK(!memcmp(s.str(at), argv[2 + i], kLen + 1));
    }
    KT_CHECK_EQ(s.word(sp + 4 * (kBig + 3)), 0u);
    kfree(s.bytes);
    kfree(big);
}

// The lowest string starting exactly at a page boundary, one byte below
// and one above: every string reads back whole on the new stack.
KTEST(exec_user, strings_ending_on_a_page_boundary) {
    install_probe();
    static char filler[6000];
    static char out[32];
    const char* argv[] = {"/ex/probe", out, filler, nullptr};
    int runs = 0;
    auto run = [&](unsigned len, u32* lowest) {
        snprintf(out, sizeof(out), "/ex/page-out%d", runs++);  // the probe does not truncate
        memset(filler, 'f', len);
        filler[len] = 0;
        KT_CHECK_EQ(run_program("/ex/probe", argv), 42 << 8);
        stack_copy s = read_out(out);
        KT_ASSERT(s.size > 0);
        u32 sp = s.base();
        KT_CHECK_EQ(s.word(sp), 3u);
        for (int i = 0; i < 3; i++) KT_CHECK(!strcmp(s.str(s.word(sp + 4 + 4 * i)), argv[i]));
        KT_CHECK(!strcmp(s.str(s.word(sp + 20)), "HOME=/"));
        KT_CHECK(!strcmp(s.str(s.word(sp + 24)), "TERM=orvex"));
        *lowest = s.word(sp + 4);  // argv[0] is copied last, lowest
        kfree(s.bytes);
    };
    u32 low;
    run(100, &low);
    unsigned to_boundary = low & (PAGE_SIZE - 1);
    const unsigned lens[] = {100 + to_boundary, 100 + to_boundary + 1, 100 + to_boundary - 1};
    for (unsigned len : lens) {
        u32 l;
        run(len, &l);
        KT_CHECK_EQ(l, low - (len - 100));
    }
    KT_CHECK_EQ((low - to_boundary) & (PAGE_SIZE - 1), 0u);
}

// Each malformed file is refused with its error while the caller still
// runs (the child reports the error as its exit code).  Segments are
// mapped as their headers say: code moved whole pages past the file's end
// maps, and its first instruction fetch is a bus error; code moved over
// the first segment's bytes (the entry with it) replaces that mapping and
// runs.
KTEST(exec_user, malformed_programs_refused) {
    install_probe();
    static const char* const argv[] = {"/ex/bad", "/ex/out", nullptr};
    size_t len = exec_probe_image_end - exec_probe_image;
    u8* img = (u8*)kmalloc(len, GFP_KERNEL);
    KT_ASSERT(img);
    struct bad_case {
        const char* what;
        int status;  // the wait status
    };
    u32 phoff = be32(exec_probe_image + 28);
    auto ph = [&](int i, int field) { return img + phoff + 32 * i + 4 * field; };
    auto put32 = [](u8* p, u32 v) { p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v; };
    static const bad_case cases[] = {
        {"truncated header", ENOEXEC << 8}, {"segment past the file", 7 /* SIGBUS */},
        {"overlapping segments", 42 << 8},  {"missing interpreter", ENOENT << 8},
        {"wrong machine", ENOEXEC << 8},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        memcpy(img, exec_probe_image, len);
        size_t n = len;
        switch (i) {
        case 0: n = 40; break;
        case 1: put32(ph(2, 1), be32(ph(2, 1)) + 0x2000); break;  // the code's offset
        case 2:
            // The code onto the page of the first segment, the entry along,
            // and the first segment grown over the code's bytes.
            put32(ph(2, 2), be32(ph(2, 2)) - 0x1000);
            put32(img + 24, be32(img + 24) - 0x1000);
            put32(ph(1, 4), be32(ph(2, 1)) + be32(ph(2, 4)));
            put32(ph(1, 5), be32(ph(2, 1)) + be32(ph(2, 4)));
            break;
        case 3:
            // The stack-flags header becomes an interpreter path at the
            // file's end.
            put32(ph(3, 0), 3);
            put32(ph(3, 1), len - 12);
            put32(ph(3, 4), 12);
            memcpy(img + len - 12, "/ex/nolib.s", 12);
            break;
        case 4: img[19] = 21; break;
        }
        write_file("/ex/bad", img, n, 0755);
        int status = run_program("/ex/bad", argv);
        ktest_diag("%s", cases[i].what);
        KT_CHECK_EQ(status, cases[i].status);
    }
    kfree(img);
}

// The executable-stack warning names the file loaded: a script's
// interpreter, not the script. The probe's stack-flags header is made
// executable; the warning is printed once per boot (rearmed here).
KTEST(exec_user, executable_stack_warning_names_the_loaded_file) {
    install_probe();
    size_t len = exec_probe_image_end - exec_probe_image;
    u8* img = (u8*)kmalloc(len, GFP_KERNEL);
    KT_ASSERT(img);
    memcpy(img, exec_probe_image, len);
    u8* stack_header = nullptr;
    for (unsigned i = 0; i < (unsigned)(img[44] << 8 | img[45]); i++) {
        u8* ph = img + be32(img + 28) + 32 * i;
        if (be32(ph) == 0x6474e551u) stack_header = ph;
    }
    KT_ASSERT(stack_header);
    stack_header[24 + 3] = 7;  // p_flags: read, write, execute
    write_file("/ex/xstack", img, len, 0755);
    kfree(img);
    static const char script[] = "#!/ex/xstack /ex/out\n";
    write_file("/ex/xscript", script, sizeof(script) - 1, 0755);
    const char* const interp_text = "process '/ex/xstack' started with executable stack";
    const char* const script_text = "process '/ex/xscript' started with executable stack";
    static const char* const argv_script[] = {"xscript", nullptr};
    static const char* const argv_elf[] = {"xstack", "/ex/out", nullptr};
    ktest_log_text texts[] = {ktest_log_record(interp_text), ktest_log_record(script_text)};
    exec_stack_warning_rearm();
    ktest_log_watch(texts, 2);
    KT_CHECK_EQ(run_program("/ex/xscript", argv_script), 42 << 8);
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 0u);
    // The program itself; a second run prints nothing more.
    exec_stack_warning_rearm();
    texts[0].seen = texts[1].seen = 0;
    ktest_log_watch(texts, 2);
    KT_CHECK_EQ(run_program("/ex/xstack", argv_elf), 42 << 8);
    KT_CHECK_EQ(run_program("/ex/xstack", argv_elf), 42 << 8);
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 0u);
    // A program whose header keeps the stack from executing: no warning.
    exec_stack_warning_rearm();
    texts[0].seen = 0;
    ktest_log_text plain = ktest_log_record("process '/ex/probe' started with executable stack");
    ktest_log_watch(&plain, 1);
    static const char* const argv_plain[] = {"probe", "/ex/out", nullptr};
    KT_CHECK_EQ(run_program("/ex/probe", argv_plain), 42 << 8);
    ktest_log_unwatch();
    KT_CHECK_EQ(plain.seen, 0u);
}

// "#!" lines: the interpreter is the probe itself, which copies its stack
// to the file named by its second argument.
KTEST(exec_user, script_interpreter_and_argument) {
    install_probe();
    static const char script[] = "#! /ex/probe  /ex/out  \nrest\n";
    write_file("/ex/script", script, sizeof(script) - 1, 0755);
    static const char* const argv[] = {"script", "x1", nullptr};
    int status = run_program("/ex/script", argv);
    KT_CHECK_EQ(status, 42 << 8);
    stack_copy s = read_out("/ex/out");
    KT_ASSERT(s.size > 64);
    u32 sp = s.base();
    KT_CHECK_EQ(s.word(sp), 4u);
    KT_CHECK(!strcmp(s.str(s.word(sp + 4)), "/ex/probe"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 8)), "/ex/out"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 12)), "/ex/script"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 16)), "x1"));
    kfree(s.bytes);
    // Six scripts, each naming the next, are one too many.
    static const char* const names[] = {"/ex/s1", "/ex/s2", "/ex/s3", "/ex/s4", "/ex/s5", "/ex/s6"};
    char line[32];
    for (int i = 0; i < 6; i++) {
        const char* next = i < 5 ? names[i + 1] : "/ex/probe /ex/out";
        int n = (int)strlen(next);
        memcpy(line, "#!", 2);
        memcpy(line + 2, next, n);
        line[2 + n] = '\n';
        write_file(names[i], line, n + 3, 0755);
    }
    static const char* const argv6[] = {"s1", nullptr};
    KT_CHECK_EQ(run_program("/ex/s1", argv6), ELOOP << 8);
    KT_CHECK_EQ(run_program("/ex/s2", argv6), 42 << 8);
}

// A set-user-id program raises the effective user id, but never for a
// task with the no-new-privileges mark.
KTEST(exec_user, set_user_id_and_no_new_privileges) {
    install_probe();
    ensure_dir("/exw");
    path p;
    KT_ASSERT(kern_path("/exw", PW_FOLLOW, &p) == 0);
    p.dentry->d_inode_ref->i_mode = S_IFDIR | 0777;
    path_put(&p);
    write_file("/exw/suid", exec_probe_image, exec_probe_image_end - exec_probe_image, 0755);
    file* f = filp_open("/exw/suid", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    f->inode->i_owner = 1000;
    f->inode->i_mode = S_IFREG | 04755;
    fput(f);
    static const char* const argv1[] = {"suid", "/exw/o1", nullptr};
    KT_CHECK_EQ(run_program("/exw/suid", argv1), 42 << 8);
    stack_copy s = read_out("/exw/o1");
    KT_ASSERT(s.size > 64);
    KT_CHECK_EQ(auxv_value(s, 12), 1000u);  // effective user id
    KT_CHECK_EQ(auxv_value(s, 11), 0u);     // real user id
    KT_CHECK_EQ(auxv_value(s, 23), 1u);     // secure exec
    kfree(s.bytes);
    g_no_new_privs = true;
    static const char* const argv2[] = {"suid", "/exw/o2", nullptr};
    int status = run_program("/exw/suid", argv2);
    g_no_new_privs = false;
    KT_CHECK_EQ(status, 42 << 8);
    s = read_out("/exw/o2");
    KT_ASSERT(s.size > 64);
    KT_CHECK_EQ(auxv_value(s, 12), 0u);
    KT_CHECK_EQ(auxv_value(s, 23), 0u);
    kfree(s.bytes);
}

// Capabilities at exec: root keeps them all, another user loses them, a
// set-user-id-root program gives them to its caller unless the caller has
// no new privileges; secure execution follows.
KTEST(exec_user, capabilities_at_exec) {
    install_probe();
    ensure_dir("/exc");
    path p;
    KT_ASSERT(kern_path("/exc", PW_FOLLOW, &p) == 0);
    p.dentry->d_inode_ref->i_mode = S_IFDIR | 0777;
    path_put(&p);
    write_file("/exc/plain", exec_probe_image, exec_probe_image_end - exec_probe_image, 0755);
    write_file("/exc/suid", exec_probe_image, exec_probe_image_end - exec_probe_image, 0755);
    file* f = filp_open("/exc/suid", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    f->inode->i_mode = S_IFREG | 04755;  // owned by root
    fput(f);
    static void (*const user_with_caps)(cred*) = [](cred* c) {
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_permitted = c->cap_effective = CAP_FULL_SET;
    };
    static void (*const plain_user)(cred*) = [](cred* c) {
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = 0;
    };
    const struct {
        const char* prog;
        void (*edit)(cred*);
        bool no_new_privs;
        u32 euid;
        kernel_cap_t effective;
        u32 secure;
    } cases[] = {
        {"/exc/plain", nullptr, false, 0, CAP_FULL_SET, 0},
        {"/exc/plain", user_with_caps, false, 1000, 0, 0},
        {"/exc/suid", plain_user, false, 0, CAP_FULL_SET, 1},
        {"/exc/suid", plain_user, true, 1000, 0, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        char out[16];
        snprintf(out, sizeof(out), "/exc/out%d", n++);  // each written by its own program's user
        const char* const argv[] = {"probe", out, nullptr};
        ktest_diag("%s %s", c.prog, c.edit ? "as 1000" : "as root");
        g_edit_creds = c.edit;
        g_no_new_privs = c.no_new_privs;
        g_child = (task_struct*)1;
        KT_CHECK_EQ(run_program(c.prog, argv), 42 << 8);
        g_edit_creds = nullptr;
        g_no_new_privs = false;
        task_struct* t = g_child;
        g_child = nullptr;
        KT_ASSERT(t && t != (task_struct*)1);
        KT_CHECK_EQ(t->cred->euid, c.euid);
        KT_CHECK_EQ(t->cred->cap_effective & CAP_FULL_SET, c.effective);
        KT_CHECK_EQ(t->cred->cap_permitted & CAP_FULL_SET, c.effective);
        put_task_struct(t);
        stack_copy s = read_out(out);
        KT_ASSERT(s.size > 64);
        KT_CHECK_EQ(auxv_value(s, 23), c.secure);
        kfree(s.bytes);
    }
}

// The interpreter's one argument keeps its inner blanks; trailing blanks
// are dropped.
KTEST(exec_user, script_argument_with_inner_blank) {
    install_probe();
    static const char script[] = "#! /ex/probe  /ex/o u  \n";
    write_file("/ex/script2", script, sizeof(script) - 1, 0755);
    static const char* const argv[] = {"script2", nullptr};
    KT_CHECK_EQ(run_program("/ex/script2", argv), 42 << 8);
    stack_copy s = read_out("/ex/o u");
    KT_ASSERT(s.size > 64);
    KT_CHECK_EQ(s.word(s.base()), 3u);
    KT_CHECK(!strcmp(s.str(s.word(s.base() + 8)), "/ex/o u"));
    kfree(s.bytes);
}

// execve from user mode replaces a running program: the new one sees only
// the arguments and environment it was given.
KTEST(exec_user, execve_from_user_mode) {
    install_probe();
    write_file("/ex/again", exec_again_image, exec_again_image_end - exec_again_image, 0755);
    static const char* const argv[] = {"/ex/again", "/ex/out3", nullptr};
    KT_CHECK_EQ(run_program("/ex/again", argv), 42 << 8);
    stack_copy s = read_out("/ex/out3");
    KT_ASSERT(s.size > 64);
    u32 sp = s.base();
    KT_CHECK_EQ(s.word(sp), 2u);
    KT_CHECK(!strcmp(s.str(s.word(sp + 4)), "/ex/probe"));
    KT_CHECK(!strcmp(s.str(s.word(sp + 8)), "/ex/out3"));
    KT_CHECK_EQ(s.word(sp + 12), 0u);
    KT_CHECK_EQ(s.word(sp + 16), 0u);  // no environment
    KT_CHECK_EQ(s.word(sp + 20), 22u);
    kfree(s.bytes);
}

// An exec from a second thread: the leader is killed, and the new program
// is the only thread, under the old leader's id, which its parent reaps.
KTEST(exec_user, exec_from_second_thread_takes_over_the_leader) {
    ensure_dir("/ex");
    write_file("/ex/thread", exec_thread_image, exec_thread_image_end - exec_thread_image, 0755);
    write_file("/ex/idcheck", exec_idcheck_image, exec_idcheck_image_end - exec_idcheck_image, 0755);
    static const char* const argv[] = {"/ex/thread", nullptr};
    for (int round = 0; round < 3; round++) KT_CHECK_EQ(run_program("/ex/thread", argv), 7 << 8);
}

// A vfork parent goes on once its child has exec'd, not only when the
// child exits: here the child's new program never exits by itself.
KTEST(exec_user, exec_lets_the_vfork_parent_go) {
    ensure_dir("/ex");
    write_file("/ex/vfork", exec_vfork_image, exec_vfork_image_end - exec_vfork_image, 0755);
    write_file("/ex/pause", exec_pause_image, exec_pause_image_end - exec_pause_image, 0755);
    static const char* const argv[] = {"/ex/vfork", nullptr};
    KT_CHECK_EQ(run_program("/ex/vfork", argv), 5 << 8);
}

// A position-independent program with an interpreter: the interpreter
// runs first and jumps to the program's entry, which lies at 0x400000
// plus the file's entry offset.
KTEST(exec_user, pie_through_interpreter) {
    install_probe();
    write_file("/ex/interp", exec_interp_image, exec_interp_image_end - exec_interp_image, 0755);
    write_file("/ex/pie", exec_pie_image, exec_pie_image_end - exec_pie_image, 0755);
    static const char* const argv[] = {"/ex/pie", "/ex/out4", nullptr};
    KT_CHECK_EQ(run_program("/ex/pie", argv), 42 << 8);
    stack_copy s = read_out("/ex/out4");
    KT_ASSERT(s.size > 64);
    KT_CHECK_EQ(auxv_value(s, 9), 0x400000u + be32(exec_pie_image + 24));
    u32 base = auxv_value(s, 7);
    KT_CHECK(base != 0 && base != ~0u && !(base & 0xfff));
    KT_CHECK_EQ(auxv_value(s, 3) & ~0xfffu, 0x400000u);  // program headers inside the first segment
    kfree(s.bytes);
}

// A program's layout is randomised unless its personality asks not to:
// its stack top, mapping base and break start move between runs, within
// their ranges.
KTEST(exec_user, layout_randomised_between_runs) {
    ensure_dir("/ex");
    write_file("/ex/pause", exec_pause_image, exec_pause_image_end - exec_pause_image, 0755);
    static const char* const argv[] = {"/ex/pause", nullptr};
    unsigned long seen[3][3];
    for (auto& run : seen) {
        g_path = "/ex/pause";
        g_argv = argv;
        g_random_layout = true;
        g_child = (task_struct*)1;
        int pid = spawn_user_mode_thread(exec_child, nullptr, SIGCHLD);
        KT_ASSERT(pid > 0);
        task_struct* t = nullptr;
        for (int i = 0; i < 2000 && !t; i++) {
            task_struct* c = READ_ONCE(g_child);
            if (c != (task_struct*)1 && c->mm && c->mm->exe_file && READ_ONCE(c->__state) == TASK_INTERRUPTIBLE)
                t = c;
            else
                msleep(1);
        }
        g_random_layout = false;
        KT_ASSERT(t);
        KT_CHECK(t->process_flags & PF_RANDOMIZE);
        run[0] = t->mm->start_stack;
        run[1] = t->mm->mmap_base;
        run[2] = t->mm->start_brk;
        send_sig(SIGKILL, t, 1);
        g_child = nullptr;
        put_task_struct(t);
        int* st = (int*)ktest_user::map_data_for_kernel();
        KT_CHECK_EQ(wait4_kernel(pid, as_user_ptr(st), 0, nullptr), (long)pid);
        ktest_user::unmap_data_for_kernel();
        KT_CHECK(run[0] < 0xafc00000 && run[0] > 0xafc00000 - 0x801000);
        KT_CHECK(run[1] <= 0xa7c00000 && run[1] >= 0xa7c00000 - 0x7ff000);
        KT_CHECK(run[2] > 0x10000000 && run[2] <= 0x10000000 + 0x2000000 + 0x10000);
    }
    for (int k = 0; k < 3; k++) KT_CHECK(seen[0][k] != seen[1][k] || seen[1][k] != seen[2][k]);
}

extern "C" long sys_timer_create(register_frame* r);
extern "C" long sys_timer_gettime(register_frame* r);
extern "C" long sys_unshare(unsigned long flags);

namespace {
int g_timer_id = -1;
long g_timer_after;
bool g_time_ns_entered, g_own_handlers;
long g_unshared = -1;
signal_handler_table* g_parent_handlers;
}  // namespace

// An exec leaves the handlers of a process it shared them with alone,
// enters the time namespace made for its children, and drops the old
// program's POSIX timers.
KTEST(exec_user, exec_state_left_behind) {
    install_probe();
    static const char* const argv[] = {"probe", "/ex/out_state", nullptr};
    signal_action saved = current->sighand->action[SIGUSR1 - 1];
    current->sighand->action[SIGUSR1 - 1].handler = 0x10000;
    g_clone_flags = clone_share_sighand;
    g_parent_handlers = current->sighand;
    g_before_exec = [] {
        g_unshared = sys_unshare(clone_new_time_ns);
        ktest_user::map_data_for_kernel();
        int* id = (int*)ktest_user::data();
        *id = -1;
        if (ktest_user::call(sys_timer_create, CLOCK_MONOTONIC, 0, ktest_user::kData) == 0) g_timer_id = *id;
        ktest_user::unmap_data_for_kernel();
    };
    g_after_exec = [] {
        nsproxy* ns = current->nsproxy;
        g_time_ns_entered = ns->time_ns == ns->time_ns_for_children && ns->time_ns != &init_time_ns;
        register_frame r{};
        r.gpr[3] = (unsigned long)g_timer_id;
        g_timer_after = sys_timer_gettime(&r);
        g_own_handlers = current->sighand != g_parent_handlers;
    };
    // Unsharing names a new namespace for the children; the caller stays.
    nsproxy* before = current->nsproxy;
    nsproxy_get(before);
    KT_CHECK_EQ(sys_unshare(clone_new_time_ns), 0l);
    KT_CHECK(current->nsproxy->time_ns == &init_time_ns);
    KT_CHECK(current->nsproxy->time_ns_for_children != &init_time_ns);
    nsproxy_switch(current, before);
    KT_CHECK_EQ(run_program("/ex/probe", argv), 42 << 8);
    g_clone_flags = 0;
    g_before_exec = g_after_exec = nullptr;
    KT_CHECK_EQ(current->sighand->action[SIGUSR1 - 1].handler, 0x10000ul);
    current->sighand->action[SIGUSR1 - 1] = saved;
    KT_CHECK_EQ(g_unshared, 0l);
    KT_CHECK(g_own_handlers);
    KT_CHECK(g_time_ns_entered);
    KT_CHECK(g_timer_id >= 0);
    KT_CHECK_EQ(g_timer_after, (long)-EINVAL);
}
