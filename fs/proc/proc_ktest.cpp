// /proc mounted and read through the VFS: the system files' texts, the
// root listing in name order, and an entry removed under an open file.
#include <asm/setup.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/irq.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_buf.h>
#include <orvex/string.h>
#include <orvex/version.h>

#include "../../tests/ktest/user_program.h"
#include "proc_ktest.h"

// Tests /proc from the outside, by opening and reading its files, and from the inside, by calling
// its mount, registration and lookup routines directly. Most tests call mount_proc first and then
// read_file, which returns the length or a negative error and leaves the contents in the shared
// buffer text; each read replaces the previous contents, so checks on text must follow their own
// read. Tests that create entries, mounts, mappings or credentials undo them before they end.
extern "C" void cpuinfo_show(seq_buf* s);

namespace {
using namespace proc_kt;

// Counts the runs of t_release. Reads of the test entries raise it too, so a test sets it to 0
// just before the part it measures.
int released;
int t_show(seq_file* m, void*) {
    seq_puts(m, "alive\n");
    return 0;
}
int t_open(inode* i, file* f) { return single_open(f, t_show, pde_data(i)); }
int t_release(inode* i, file* f) {
    released++;
    // single_open in t_open is paired with single_release here; the count is added first and does
    // not alter the result.
    return single_release(i, f);
}
// Has no permanent flag, unlike the fixed entries, because these entries are removed while a file
// is open.
const proc_entry_ops t_ops = {
    .proc_open = t_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = t_release,
};
}  // namespace

KTEST(procfs, system_files) {
    KT_ASSERT(mount_proc());
    KT_CHECK_EQ(read_file("/proc/version"), (long)strlen(orvex_banner));
    KT_CHECK_STREQ(text, orvex_banner);
    // 4 bytes of "0-0" and tab, 16 of padded name, a tab, 8 of "[kernel]" and a newline make 30.
    KT_CHECK_EQ(read_file("/proc/execdomains"), 30l);
    KT_CHECK_STREQ(text, "0-0\tOrvex           \t[kernel]\n");
    long n = read_file("/proc/cmdline");
    KT_CHECK_EQ(n, (long)strlen(boot_command_line) + 1);
    KT_CHECK(!memcmp(text, boot_command_line, n - 1) && text[n - 1] == '\n');
    static char expect[4096];
    seq_buf b;
    seq_buf_init(&b, expect, sizeof(expect));
    // The expected text comes from the same routine, called directly, so the check covers the path
    // through the file and not the wording.
    cpuinfo_show(&b);
    KT_CHECK_EQ(read_file("/proc/cpuinfo"), (long)seq_buf_used(&b));
    KT_CHECK(!memcmp(text, expect, seq_buf_used(&b)));
    KT_CHECK(strstr(text, "cpu\t\t: 750CL\n") != nullptr);
    KT_CHECK(read_file("/proc/interrupts") > 0);
    // 12 blanks, "CPU0", 7 blanks and the newline are 24 bytes; memcmp leaves the rows after the
    // heading out.
    KT_CHECK(!memcmp(text, "            CPU0       \n", 24));
    // "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n"
    KT_CHECK(read_file("/proc/loadavg") > 0);
    unsigned dots = 0, slashes = 0, blanks = 0;
    // The figures change from run to run, so only the punctuation of the format above is counted.
    for (char* p = text; *p; p++) dots += *p == '.', slashes += *p == '/', blanks += *p == ' ';
    KT_CHECK_EQ(dots, 3u);
    KT_CHECK_EQ(slashes, 1u);
    KT_CHECK_EQ(blanks, 4u);
    KT_CHECK(read_file("/proc/uptime") > 0);
    char* sp = strchr(text, ' ');
    KT_ASSERT(sp);
    // Both numbers must have two decimals: in "12.34 56.78" with its newline, the blank is at 5
    // and a dot at 2, and the second dot is 4 from the end of 12.
    KT_CHECK(sp[-3] == '.' && text[strlen(text) - 4] == '.' && text[strlen(text) - 1] == '\n');
    KT_CHECK(read_file("/proc/softirqs") > 0);
    KT_CHECK(!memcmp(text, "                    CPU0       \n          HI: ", 46));
    KT_CHECK(strstr(text, "\n         RCU: ") != nullptr);
    KT_CHECK(read_file("/proc/devices") > 0);
    KT_CHECK(!memcmp(text, "Character devices:\n", 19));
    KT_CHECK(strstr(text, "\n\nBlock devices:\n") != nullptr);
    // An empty list is allowed here, so just an error fails the check.
    KT_CHECK(read_file("/proc/consoles") >= 0);
    KT_CHECK_EQ(read_file("/proc/modules"), 0l);  // no module loaded
    KT_CHECK_EQ(read_file("/proc/nonexistent"), (long)-ENOENT);
    file* f = filp_open("/proc/version", O_WRONLY, 0);  // root passes the mode
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_CHECK_EQ(f->ops->write(f, as_user_ptr<const char>("x"), 1, &pos), (long)-EIO);  // no write routine
    fput(f);
}

KTEST(procfs, mount_options) {
    fs_type* t = fs_type_find("proc");
    KT_ASSERT(t);
    static const struct {
        const char* key;
        const char* value;
        int result;
    } cases[] = {
        {"hidepid", "2", 0},         {"hidepid", "invisible", 0}, {"hidepid", "ptraceable", 0},
        {"hidepid", "3", -EINVAL},   {"hidepid", "all", -EINVAL}, {"hidepid", nullptr, -EINVAL},
        {"subset", "pid", 0},        {"subset", ",pid,", 0},      {"subset", "pid,net", -EINVAL},
        {"gid", "100", 0},           {"gid", "x", -EINVAL},       {"pidns", "/", -EINVAL},
        {"bogus", "1", -EINVAL},
    };
    // Every case gets a fresh context, so an option accepted earlier cannot affect the next
    // result. Nothing is mounted; only the parser's answer is compared.
    for (auto& c : cases) {
        fs_context fc{};
        fc.fs_type = t;
        KT_ASSERT(t->init_fs_context(&fc) == 0);
        KT_CHECK_EQ(vfs_parse_fs_string(&fc, c.key, c.value), c.result);
        fc.ops->free(&fc);
    }
    // A "subset=pid" mount shows none of the fixed entries.
    fs_context fc{};
    fc.fs_type = t;
    KT_ASSERT(t->init_fs_context(&fc) == 0);
    KT_ASSERT(vfs_parse_fs_string(&fc, "subset", "pid") == 0);
    KT_ASSERT(vfs_parse_fs_string(&fc, "hidepid", "noaccess") == 0);
    KT_ASSERT(fc.ops->get_tree(&fc) == 0);
    super_block* sb = fc.root->d_super;
    up_write(&sb->s_umount);  // held by the get_tree routine
    KT_CHECK_EQ(sb->s_magic, 0x9FA0ul);
    KT_CHECK(sb->s_flags & SB_NOEXEC);
    char opts[64];
    // A seq_file set up by hand over a local buffer. The routine leaves its length in sf_count and
    // the terminator is added here; the longest text expected is 29 characters, well inside 64.
    seq_file m{};
    m.sf_buf = opts;
    m.sf_size = sizeof(opts);
    sb->s_op->show_options(&m, fc.root);
    opts[m.sf_count] = 0;
    KT_CHECK_STREQ(opts, ",hidepid=noaccess,subset=pid");
    fs_context re{};
    re.fs_type = t;
    KT_ASSERT(t->init_fs_context(&re) == 0);
    // Pointing the new context at the mounted root makes the reconfigure act on that mount.
    re.root = fc.root;
    KT_ASSERT(vfs_parse_fs_string(&re, "hidepid", "invisible") == 0);
    KT_CHECK_EQ(proc_mount_reconfigure(&re), 0);
    KT_ASSERT(vfs_parse_fs_string(&re, "subset", "") == 0);
    KT_CHECK_EQ(proc_mount_reconfigure(&re), -EINVAL);  // subset is fixed at mount
    re.ops->free(&re);
    // Starts the buffer again from its first byte. The text then proves that the first reconfigure
    // took effect and that the refused one changed nothing.
    m.sf_count = 0;
    sb->s_op->show_options(&m, fc.root);
    opts[m.sf_count] = 0;
    KT_CHECK_STREQ(opts, ",hidepid=invisible,subset=pid");
    hashed_name q = {0, 7, (const unsigned char*)"version"};
    dentry* d = d_alloc(fc.root, &q);
    KT_ASSERT(d);
    // Calls the root's lookup directly on a new dentry, so no cached result can answer; the 7
    // above is the length of the name.
    dentry* r = fc.root->d_inode_ref->i_ops->lookup(fc.root->d_inode_ref, d, 0);
    KT_CHECK(r == (dentry*)ERR_PTR(-ENOENT));
    dput(d);
    // The root reference goes before the super block's own, which deactivate_super drops last; sb
    // is still needed until then.
    dput(fc.root);
    fc.ops->free(&fc);
    deactivate_super(sb);
    KT_CHECK_EQ(read_file("/proc/version"), (long)strlen(orvex_banner));  // the other mount lives on
}

KTEST(procfs, tree_listing_and_removal) {
    KT_ASSERT(mount_proc());
    proc_dir_entry* dir = proc_mkdir("ktest", nullptr);
    KT_ASSERT(dir);
    KT_CHECK(proc_mkdir("ktest", nullptr) == nullptr);  // a taken name
    KT_CHECK(proc_mkdir("1234", nullptr) == nullptr);   // a process's name
    // Neither a trailing slash nor a parent directory that does not exist is accepted.
    KT_CHECK(proc_mkdir("ktest/", nullptr) == nullptr);
    KT_CHECK(proc_mkdir("nodir/x", nullptr) == nullptr);
    KT_ASSERT(proc_create("b", 0, dir, &t_ops));
    KT_ASSERT(proc_create("ab", 0, dir, &t_ops));
    // The same directory reached by a path from the root instead of by its pointer; the listing
    // below must show both kinds together.
    KT_ASSERT(proc_create("ktest/a", 0, nullptr, &t_ops));
    KT_ASSERT(proc_symlink("l", dir, "a"));
    file* d = filp_open("/proc/ktest", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(d));
    listing l{};
    l.ctx.actor = collect;
    KT_CHECK_EQ(iterate_dir(d, &l.ctx), 0);
    // Entries were made in the order b, ab, a, l. Length decides first and then the bytes, so "ab"
    // comes after "l".
    KT_CHECK_STREQ(l.names, ". .. a b l ab ");  // shortest first
    fput(d);
    KT_CHECK_EQ(read_file("/proc/ktest/l"), 6l);  // through the link
    KT_CHECK_STREQ(text, "alive\n");
    // An entry removed under an open file: the release runs at removal,
    // later reads fail, the close runs nothing more.
    file* f = filp_open("/proc/ktest/b", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    // Reset after the open and the earlier reads, so that the 1 below can come from the removal
    // alone.
    released = 0;
    remove_proc_entry("b", dir);
    KT_CHECK_EQ(released, 1);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, text, 10, &pos), (long)-EIO);
    fput(f);
    KT_CHECK_EQ(released, 1);
    KT_CHECK_EQ(read_file("/proc/ktest/b"), (long)-ENOENT);
    remove_proc_entry("ktest", nullptr);  // not empty: refused
    // The refused removal must leave the directory and its remaining entries working;
    // remove_proc_subtree then takes them all at once.
    KT_CHECK_EQ(read_file("/proc/ktest/a"), 6l);
    KT_CHECK_EQ(remove_proc_subtree("ktest", nullptr), 0);
    KT_CHECK_EQ(read_file("/proc/ktest/a"), (long)-ENOENT);
}

KTEST(procfs, memory_and_processor_statistics) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/meminfo") > 0);
    // Each line: a 16-column label, the value in 8 columns, " kB".
    static const char* const labels[] = {"MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:",
                                         "SwapCached:", "Active:", "Inactive:", "Active(anon):", "Inactive(anon):"};
    const char* line = text;
    for (const char* l : labels) {
        KT_CHECK(!strncmp(line, l, strlen(l)));
        // Columns 16 to 23 hold the value, so the unit starts at 24 and the next line at 28. This
        // holds while values fit in 8 digits.
        KT_CHECK(line[24] == ' ' && !strncmp(line + 24, " kB\n", 4));
        line += 28;
    }
    char want[40];
    // Pages of 4 kB are assumed by the factor; the line is compared over its full 28 bytes.
    snprintf(want, sizeof(want), "MemTotal:       %8lu kB\n", totalram_pages() * 4);
    KT_CHECK(!strncmp(text, want, 28));
    // Expects that no swap area is in use when this test runs.
    KT_CHECK(strstr(text, "\nSwapTotal:             0 kB\nSwapFree:              0 kB\n") != nullptr);
    KT_CHECK(strstr(text, "\nGPUReclaim:            0 kB\n") != nullptr);
    KT_ASSERT(read_file("/proc/stat") > 0);
    KT_CHECK(!strncmp(text, "cpu  ", 5));
    const char* intr = strstr(text, "\nintr ");
    KT_ASSERT(intr);
    unsigned counts = 0;
    // Starts at the first digit of the total, so the blank in front of the total is not counted.
    for (const char* p = intr + 6; *p && *p != '\n'; p++) counts += *p == ' ';
    KT_CHECK_EQ(counts, irq_total_count());  // one after the total for every number
    KT_CHECK(strstr(text, "\nctxt ") && strstr(text, "\nbtime ") && strstr(text, "\nprocesses "));
    const char* soft = strstr(text, "\nsoftirq ");
    KT_ASSERT(soft);
    counts = 0;
    for (const char* p = soft + 1; *p && *p != '\n'; p++) counts += *p == ' ';
    // One blank before the total and one before each of 10 softirq counts.
    KT_CHECK_EQ(counts, 11u);
}

KTEST(procfs, page_frame_and_log_files) {
    KT_ASSERT(mount_proc());
    file* f = filp_open("/proc/kpageflags", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    // The read routine copies to user addresses, so a user mapping is needed as its buffer; it is
    // released at the end of the test.
    char* u = (char*)ktest_user::map_data_for_kernel();
    s64 pos = 0;
    // A length of 7 and then a position of 4 break the multiple-of-8 rule, one at a time.
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(u), 7, &pos), (long)-EINVAL);
    pos = 4;
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(u), 8, &pos), (long)-EINVAL);
    // The frame of a slab page says so (bit 7).
    void* obj = kmalloc(64, GFP_KERNEL);
    // Eight bytes per frame: frame 5 would be at position 40. The object must stay allocated until
    // its flags have been read.
    pos = (s64)page_to_pfn(virt_to_page(obj)) * 8;
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(u), 8, &pos), 8l);
    u8 be[8];
    copy_from_user(be, as_user_ptr(u), 8);
    // Values are stored with the high byte first, so bits 0 to 7 are in the last byte.
    KT_CHECK(be[7] & 0x80);
    kfree(obj);
    pos = (s64)max_mapnr * 8;
    KT_CHECK_EQ(f->ops->read(f, as_user_ptr<char>(u), 8, &pos), 0l);  // the end
    fput(f);
    f = filp_open("/proc/kmsg", O_RDONLY | O_NONBLOCK, 0);
    KT_ASSERT(!IS_ERR(f));
    pos = 0;
    long n;
    // O_NONBLOCK is what ends this loop: once the log is empty the read returns -EAGAIN instead of
    // waiting. Records read here are consumed.
    while ((n = f->ops->read(f, as_user_ptr<char>(u), 512, &pos)) > 0) {}  // drain it
    KT_CHECK_EQ(n, (long)-EAGAIN);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0u);
    printk(KERN_INFO "procfs: a record for kmsg\n");
    // The new record must change the poll result from 0, which relies on nothing else having been
    // logged between the drain and the check before it.
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x41u);
    n = f->ops->read(f, as_user_ptr<char>(u), 512, &pos);
    KT_CHECK(n > 0);
    fput(f);
    ktest_user::unmap_data_for_kernel();
}

KTEST(procfs, kernel_core_image) {
    KT_ASSERT(mount_proc());
    file* f = filp_open("/proc/kcore", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    static u8 head[4096];
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, head, 52, &pos), 52l);
    static const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
    KT_CHECK(!memcmp(head, ident, 8));
    // Assemble the fields from single bytes, so the offsets used below need no alignment.
    auto be16 = [](const u8* p) { return (unsigned)(p[0] << 8 | p[1]); };
    auto be32 = [](const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; };
    KT_CHECK_EQ(be16(head + 16), 4u);   // a core file
    KT_CHECK_EQ(be16(head + 18), 20u);  // PowerPC
    // The program headers start right after the 52-byte file header; their number is read from
    // offset 44.
    KT_CHECK_EQ(be32(head + 28), 52u);
    unsigned phnum = be16(head + 44);
    KT_CHECK(phnum >= 3);
    pos = 0;
    KT_CHECK_EQ(kernel_read(f, head, sizeof(head), &pos), (long)sizeof(head));
    KT_CHECK_EQ(be32(head + 52), 4u);  // the note segment first
    u32 note_off = be32(head + 52 + 4);
    // Skips the three 4-byte words that open a note to reach its name; 5 bytes include the
    // terminating zero.
    KT_CHECK(!memcmp(head + note_off + 12, "CORE", 5));
    // The first RAM segment: its bytes are the kernel's memory.
    const u8* ph = nullptr;
    // Entry 0 is the note, so the search starts at 1. Entries are 32 bytes long, with the virtual
    // address at offset 8.
    for (unsigned k = 1; k < phnum; k++) {
        const u8* p = head + 52 + 32 * k;
        if (be32(p + 8) == 0xc0000000u) ph = p;
    }
    KT_ASSERT(ph);
    KT_CHECK_EQ(be32(ph + 12), 0u);  // physical address
    static u8 mem[64];
    // File offset of the segment plus 0x3000 must give the bytes at 0xc0003000. The comparison
    // needs that memory to stay unchanged between the read and the memcmp.
    pos = be32(ph + 4) + 0x3000;
    KT_CHECK_EQ(kernel_read(f, mem, sizeof(mem), &pos), (long)sizeof(mem));
    KT_CHECK(!memcmp(mem, (const void*)0xc0003000ul, sizeof(mem)));
    fput(f);
    // Without the raw-I/O capability even root may not open it.
    cred* c = prepare_creds();
    c->cap_effective &= ~(1ull << 17);
    const cred* saved = current->cred;
    current->cred = c;
    KT_CHECK_EQ(read_file("/proc/kcore"), (long)-EPERM);
    // Restored before the reference to the copy is dropped, or the running task would be left with
    // credentials that may be freed.
    current->cred = saved;
    cred_put(c);
}

KTEST(procfs, resource_trees) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(read_file("/proc/iomem") > 0);
    KT_CHECK(strstr(text, "00000000-") && strstr(text, " : System RAM\n"));
    // May be empty, whereas the memory tree must name System RAM.
    KT_CHECK(read_file("/proc/ioports") >= 0);
}

KTEST(procfs, vmallocinfo) {
    KT_ASSERT(mount_proc());
    auto vmalloc_lines = [] {
        long n = read_file("/proc/vmallocinfo");
        unsigned lines = 0;
        // A failed read leaves n negative, and the n > 0 test keeps old contents of text from
        // being counted. The step by one after each match moves the search on.
        for (const char* l = text; n > 0 && (l = strstr(l, " vmalloc")); l++) lines++;
        return lines;
    };
    unsigned before = vmalloc_lines();
    void* p = vmalloc(8192);
    KT_ASSERT(p);
    // The count before is the reference, since other allocations exist; one allocation must add
    // one line.
    KT_CHECK_EQ(vmalloc_lines(), before + 1);
    KT_CHECK(!strncmp(text, "0x", 2));
    vfree(p);
    path f;
    KT_ASSERT(kern_path("/proc/vmallocinfo", 0, &f) == 0);
    KT_CHECK_EQ(f.dentry->d_inode_ref->i_mode, (u16)(S_IFREG | 0400));
    path_put(&f);
}

// A mount's record outlives its super block until readers that found it
// without a lock are done: killing the mount leaves it allocated (the
// allocator hands out another object of its size), a grace period frees it.
KTEST(procfs, mount_record_freed_after_a_grace_period) {
    fs_type* t = fs_type_find("proc");
    KT_ASSERT(t);
    fs_context fc{};
    fc.fs_type = t;
    KT_ASSERT(t->init_fs_context(&fc) == 0);
    KT_ASSERT(fc.ops->get_tree(&fc) == 0);
    super_block* sb = fc.root->d_super;
    up_write(&sb->s_umount);
    // Kept to read the size and compare the address after the mount is gone.
    void* record = sb->s_fs_info;
    KT_ASSERT(record);
    dput(fc.root);
    fc.ops->free(&fc);
    deactivate_super(sb);
    // ksize needs the record still allocated, and asking for the same size makes the allocator
    // likely to return it if it had been freed at once.
    void* next = kmalloc(ksize(record), GFP_KERNEL);
    KT_CHECK(next != record);
    kfree(next);
    // Waits for the pending callbacks, so the record's release has run before the test ends.
    rcu_barrier();
}
