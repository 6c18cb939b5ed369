// The mount layer from the system-call side: the type registry and its
// /proc text, the parameter parser and the context log, mount and umount2
// with their errors, bind and move mounts, the mount tables and their
// poll, propagation between peers, slaves and namespaces.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

#include "../tests/ktest/user_program.h"
#include <orvex/fs_calls.h>
#include "../tests/ktest/user_call.h"

// Runs scenarios against the live mount tree and compares return values, table lines and internal
// structures with fixed expectations. Strings and records for the user_call paths lie in a mapped
// user page, while kernel-side steps go through init_mkdir, initfs_mount and kern_path. One helper
// copies a proc file into a shared buffer and another searches that buffer, so a lookup has to
// follow the read it belongs to. The tests change real state such as mounts, credentials and
// limits, so they put it back, unmounting first and removing the directories after that.
task_fs_ctx* fs_struct_duplicate(task_fs_ctx* old);
void task_fs_free(task_fs_ctx* fs);

extern "C" {
}

namespace {

// Strings in the user-visible data page, one after the other.
struct user_strings {
    char* base;
    char* next;
    explicit user_strings(char* page) : base(page), next(page) {}
    // Copies the string with its terminator to the current end of the page and returns that copy,
    // so the pointers handed out stay valid until the page is unmapped.
    char* put(const char* s) {
        char* p = next;
        strcpy(p, s);
        next += strlen(s) + 1;
        return p;
    }
};

// Shared by the readers below: a new read_whole replaces what the previous one left, so pointers
// into it and table_line results must be used, or copied out, before the next read.
char text[8192];

void ensure_proc();

// Gives the number of bytes now in the shared buffer, or a negative error from the open or from a
// read. An empty file gives 0, which is why callers test for a result above 0.
long read_whole(const char* name) {
    ensure_proc();
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    // The loop adds a chunk only while the sum stays below 7992, so one more 200-byte read still
    // ends inside the 8192 bytes. A chunk that would reach that limit is not counted, and the text
    // ends before it.
    long total = 0, n;
    while ((n = kernel_read(f, text + total, 200, &pos)) > 0 && total + n < (long)sizeof(text) - 200) total += n;
    fput(f);
    text[total] = 0;
    return n < 0 ? n : total;
}

// The line of the table that names `where` as its mount point (field 2 of
// "mounts", field 5 of "mountinfo"), or null.
const char* table_line(const char* where, int field, char* out, size_t cap) {
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        const char* f = line;
        // One hop past a space for each field to skip: one hop reaches field 2, four hops reach
        // field 5. A line with too few fields leaves f null, or at the line's end, and does not
        // match.
        for (int i = 1; i < field && f < line + len; i++) {
            f = (const char*)memchr(f, ' ', len - (size_t)(f - line));
            if (!f) break;
            f++;
        }
        size_t wl = strlen(where);
        // The space after the name is part of the match, so "/kt_p" does not match the line of
        // "/kt_p/a". The strict length comparison keeps f[wl] inside the line.
        if (f && (size_t)(line + len - f) > wl && !memcmp(f, where, wl) && f[wl] == ' ') {
            // A line longer than the caller's buffer is cut to cap - 1 characters so that the
            // terminator fits.
            size_t n = len < cap - 1 ? len : cap - 1;
            memcpy(out, line, n);
            out[n] = 0;
            return out;
        }
        if (!end) break;
        line = end + 1;
    }
    return nullptr;
}

// Reads the table afresh on each call and so overwrites the shared text. False covers both a
// missing line and a table that could not be read.
bool is_mounted(const char* where) {
    char line[256];
    return read_whole("/proc/mounts") > 0 && table_line(where, 2, line, sizeof(line));
}

// The super block seen at a path.
super_block* sb_at(const char* name) {
    // The lookup follows onto the mount that is on top at the path, so a new mount there changes
    // the answer. The path reference is dropped before returning, so the pointer is good for
    // comparing, or for reading while the mount is known to stay. Null means the lookup failed.
    path p;
    if (kern_path(name, PW_FOLLOW, &p)) return nullptr;
    super_block* sb = p.mnt->mnt_sb;
    path_put(&p);
    return sb;
}

// The tests read the tables through a proc mount of their own when the
// start-up has not made one.
void ensure_proc() {
    path p;
    if (kern_path("/proc", PW_FOLLOW, &p) == 0) {
        // The directory can exist with nothing mounted on it, so existence alone is not enough;
        // the magic of the super block found there decides.
        bool mounted = p.mnt->mnt_sb->s_magic == 0x9FA0;
        path_put(&p);
        if (mounted) return;
    } else {
        // Reached only when the lookup failed. The mount after it serves both cases, a directory
        // just made and one that was there without proc on it.
        init_mkdir("/proc", 0555);
    }
    initfs_mount("proc", "/proc", "proc", 0, nullptr);
}

// Changes the effective set of the running task by installing a fresh credential copy. The change
// outlasts the call, so a test that turns the capability off has to turn it on again.
void set_admin(bool on) {
    cred* c = prepare_creds();
    if (on)
        c->cap_effective |= 1ull << CAP_SYS_ADMIN;
    else
        c->cap_effective &= ~(1ull << CAP_SYS_ADMIN);
    cred_install_new(c);
}

}  // namespace

KTEST(mounts, type_registry_and_its_text) {
    // Static storage, because the registry links the object itself and not a copy; it has to stay
    // in place until it is unregistered.
    static fs_type a = {.name = "kt-regfs", .init_fs_context = nullptr, .kill_sb = kill_anon_super};
    static fs_type b = {.name = "kt-regfs", .init_fs_context = nullptr, .kill_sb = kill_anon_super};
    static fs_type sub = {.name = "kt-subfs", .fs_flags = FST_HAS_SUBTYPE | FST_REQUIRES_DEV};
    KT_ASSERT(register_filesystem(&a) == 0);
    KT_CHECK_EQ(register_filesystem(&a), -EBUSY);  // already linked
    KT_CHECK_EQ(register_filesystem(&b), -EBUSY);  // same name
    KT_ASSERT(register_filesystem(&sub) == 0);
    // The lookup cuts the name at the dot only for a type with FST_HAS_SUBTYPE, so the same kind
    // of name fails for kt-regfs on the next line.
    KT_CHECK(fs_type_find("kt-subfs.fuse") == &sub);
    KT_CHECK(fs_type_find("kt-regfs.x") == nullptr);  // no subtypes
    KT_CHECK(fs_type_find("kt-reg") == nullptr);
    KT_ASSERT(read_whole("/proc/filesystems") > 0);
    KT_CHECK(strstr(text, "nodev\tproc\n"));
    KT_CHECK(strstr(text, "nodev\tramfs\n"));
    KT_CHECK(strstr(text, "nodev\tkt-regfs\n\tkt-subfs\n"));  // registration order, no "nodev" for devices
    char names[64];
    // The image's own types (vfat, ext3, ext2, ext4) come first, the new one last.
    int nbdev = list_bdev_fs_names(names, sizeof(names));
    // Four built-in types plus kt-subfs. kt-regfs is not counted because it lacks
    // FST_REQUIRES_DEV.
    KT_CHECK_EQ(nbdev, 5);
    const char* last = names;
    // The names are packed one after the other, each with its own terminator, so four hops over
    // strlen + 1 lead from the first to the fifth.
    for (int k = 1; k < nbdev; k++) last += strlen(last) + 1;
    KT_CHECK_STREQ(last, "kt-subfs");
    // The first name, "vfat", needs five bytes with its terminator, so a four-byte buffer takes no
    // name and the count is 0.
    KT_CHECK_EQ(list_bdev_fs_names(names, 4), 0);  // does not fit
    KT_CHECK_EQ(unregister_filesystem(&sub), 0);
    KT_CHECK_EQ(unregister_filesystem(&a), 0);
    KT_CHECK_EQ(unregister_filesystem(&a), -EINVAL);
    KT_ASSERT(read_whole("/proc/filesystems") > 0);
    // Neither test type may remain in the registry text, which also shows that the refused second
    // registrations left nothing linked.
    KT_CHECK(!strstr(text, "kt-"));
}

KTEST(mounts, parameter_parser_cases) {
    // The parser returns the option number of the matching row, so numbers from 0 up mean success
    // and negative values are errors. That is why o_flag being 0 is still a match.
    enum { o_flag, o_mode, o_bool, o_kind, o_uid, o_size, o_dep };
    static const constant_table kinds[] = {{"fast", 1}, {"slow", 2}, {nullptr, 0}};
    static const fs_param_spec table[] = {
        fsparam_flag_no("acl", o_flag),
        fsparam_u32oct("mode", o_mode),
        fsparam_bool("quiet", o_bool),
        fsparam_enum("kind", o_kind, kinds),
        fsparam_uid("uid", o_uid),
        fsparam_row("size", fs_param_is_u32, o_size, FSP_CAN_BE_EMPTY, nullptr),
        fsparam_row("old", nullptr, o_dep, FSP_DEPRECATED, nullptr),
        fsparam_end,
    };
    // The result column holds either an option number or a negative error. The two columns after
    // it are compared only when the parse succeeds.
    static const struct {
        const char* key;
        const char* value;  // null: a flag
        int result;
        u32 value_out;
        u8 negated;
    } cases[] = {
        {"acl", nullptr, o_flag, 1, 0},     {"noacl", nullptr, o_flag, 0, 1},  {"acl", "1", -EINVAL, 0, 0},
        {"mode", "755", o_mode, 493, 0},    {"mode", "0x1ed", -EINVAL, 0, 0},  {"mode", nullptr, -EINVAL, 0, 0},
        {"quiet", "yes", o_bool, 1, 0},     {"quiet", "no", o_bool, 0, 0},     {"quiet", nullptr, -EINVAL, 0, 0},
        {"kind", "slow", o_kind, 2, 0},     {"kind", "Slow", -EINVAL, 0, 0},   {"uid", "4294967295", -EINVAL, 0, 0},
        {"uid", "7", o_uid, 7, 0},          {"size", "", o_size, 0, 0},        {"no", nullptr, -ENOPARAM, 0, 0},
        {"nomode", nullptr, -ENOPARAM, 0, 0}, {"other", "x", -ENOPARAM, 0, 0}, {"old", nullptr, o_dep, 1, 0},
    };
    // The log lives on the stack and belongs to no context, so the test itself has to free the
    // messages that were allocated.
    fsctx_log log{};
    fsctx_log_ref ref = {"kt", &log};
    for (auto& c : cases) {
        // The parameter carries a writable string, so the constant from the table is copied into a
        // fresh buffer for each case.
        char buf[32];
        fsctx_param p{};
        p.key = c.key;
        if (c.value) {
            strcpy(buf, c.value);
            p.type = fsctx_param_is_string;
            p.string = buf;
            p.size = (u32)strlen(buf);
        } else {
            p.type = fsctx_param_is_flag;
        }
        fsctx_parse_result r;
        // Octal "755" gives 7*64 + 5*8 + 5 = 493. "0x1ed" is the same number in hexadecimal and is
        // refused. "nomode" finds no row because only the "acl" row accepts the "no" prefix, and
        // the largest 32-bit value is not a valid uid.
        int got = __fs_parse(&ref, table, &p, &r);
        if (got != c.result) ktest_diag("%s=%s gave %d", c.key, c.value ? c.value : "(flag)", got);
        KT_CHECK_EQ(got, c.result);
        // The option decides which member of the result holds the value: flags and booleans use
        // boolean, the uid row uses uid, and the others use uint_32. Reading another member would
        // compare the wrong field.
        bool boolean = got == o_flag || got == o_bool || got == o_dep;
        if (got >= 0 && boolean) KT_CHECK_EQ((u32)r.boolean, c.value_out);
        if (got >= 0 && !boolean && got != o_uid && r.uint_32 != c.value_out) ktest_diag("%s gave value %u", c.key, r.uint_32);
        if (got >= 0 && !boolean && got != o_uid) KT_CHECK_EQ(r.uint_32, c.value_out);
        if (got == o_uid) KT_CHECK_EQ((u32)r.uid, 7u);
        if (got >= 0) KT_CHECK_EQ(r.negated, c.negated);
    }
    // One message for each refusal and the deprecated row, as "level prefix: text".
    unsigned held = (u8)(log.head - log.tail);
    // Six cases end in -EINVAL and leave an error each, and "old" adds a warning: 6 + 1 = 7. The
    // three -ENOPARAM cases leave no message. Seven fit the eight slots, so nothing has been
    // overwritten.
    KT_CHECK_EQ(held, 7u);
    // head is the next slot to fill, so head - 1 is the newest message. "old" is the last case,
    // and the cases between it and the refused uid log nothing, which puts the uid message at head
    // - 2.
    KT_CHECK_STREQ(log.buffer[(log.head - 1) & 7], "w kt: Deprecated parameter 'old'\n");
    KT_CHECK_STREQ(log.buffer[(log.head - 2) & 7], "e kt: Invalid uid '4294967295'\n");
    // need_free has one bit per slot, set for messages that were allocated. Slots without the bit
    // must not go to kfree.
    for (int i = 0; i < 8; i++)
        if (log.need_free & (1u << i)) kfree(log.buffer[i]);
}

KTEST(mounts, option_strings_and_common_words) {
    fs_type* t = fs_type_find("ramfs");
    KT_ASSERT(t);
    fs_context* fc = fsctx_for_mount(t, 0);
    KT_ASSERT(!IS_ERR(fc));
    // The log is allocated as a step of its own here; the message checks further down read it
    // directly.
    KT_ASSERT(fsctx_log_alloc(fc));
    // A writable array rather than a pointer to a literal, since the splitter is handed a
    // non-const string. The empty pieces and the piece with an empty key are passed over without
    // an error.
    char data[] = ",,=skipped,mode=0711,ro,source=dev0,sync";
    KT_CHECK_EQ(fsctx_parse_monolithic(fc, data), 0);
    KT_CHECK_EQ(fc->sb_flags, SB_RDONLY | SB_SYNCHRONOUS);
    // The mask records which flags the options named, apart from their values, so that a later
    // step can tell "cleared" from "not mentioned".
    KT_CHECK_EQ(fc->sb_flags_mask, SB_RDONLY | SB_SYNCHRONOUS);
    KT_CHECK_STREQ(fc->source, "dev0");
    KT_CHECK_EQ(vfs_parse_fs_string(fc, "rw", nullptr), 0);
    // "rw" takes back only the read-only bit; the synchronous one set by the earlier string stays.
    KT_CHECK_EQ(fc->sb_flags, SB_SYNCHRONOUS);
    KT_CHECK_EQ(vfs_parse_fs_string(fc, "source", "dev1"), -EINVAL);
    // Without a prefix the text follows the level letter directly, unlike the "ramfs: " form
    // below.
    KT_CHECK_STREQ(fc->log.log->buffer[(fc->log.log->head - 1) & 7], "e Multiple sources\n");
    // Nine messages: the first is lost, the eight others stay in order.
    for (int i = 0; i < 9; i++) logfc(fc->log.log, "ramfs", 'i', "m%d", i);
    // The ring has eight slots, so the ninth message pushes out m0 along with the earlier
    // "Multiple sources" text, and tail then stands at m1.
    KT_CHECK_STREQ(fc->log.log->buffer[fc->log.log->tail & 7], "i ramfs: m1\n");
    // Duplicating this context is refused with an error pointer; fc itself is unchanged and still
    // needs its own put.
    KT_CHECK_EQ(vfs_dup_fs_context(fc), (fs_context*)ERR_PTR(-EOPNOTSUPP));
    put_fs_context(fc);
}

KTEST(mounts, mount_and_umount_from_the_calls) {
    // The system calls take user pointers, so names and options have to lie in the mapped user
    // page rather than in kernel constants.
    user_strings u((char*)ktest_user::map_data_for_kernel());
    char* dir = u.put("/kt_mnt");
    char* tmpfs = u.put("tmpfs");
    char* none = u.put("none");
    char* opts = u.put("size=64k,mode=0700");
    char* file_in = u.put("/kt_mnt/f");
    char* missing = u.put("/kt_no/such");
    char* bogus = u.put("kt-no-such-type");
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, none, dir, tmpfs, 0xC0ED0000ul | 0x2 | 0x4, opts) == 0);  // the magic is dropped
    char line[256];
    KT_ASSERT(read_whole("/proc/mounts") > 0);
    KT_ASSERT(table_line("/kt_mnt", 2, line, sizeof(line)));
    // The options are printed from the parsed values and not from the given string, so "mode=0700"
    // comes back as "mode=700". Relative access times show up although no flag asked for them.
    KT_CHECK_STREQ(line, "none /kt_mnt tmpfs rw,nosuid,nodev,relatime,size=64k,mode=700 0 0");
    KT_CHECK(sb_at("/kt_mnt")->s_magic == 0x01021994);
    // Busy: a file open below it; a second mount of the same type stacks.
    file* f = filp_open("/kt_mnt/f", O_CREAT | O_RDWR, 0600);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), (long)-EBUSY);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x10), (long)-EINVAL);           // unknown flag
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x4 | 0x2), (long)-EINVAL);      // expire with detach
    KT_CHECK_EQ(user_call(sys_umount, file_in, 0), (long)-EINVAL);          // not a mount root
    KT_CHECK_EQ(user_call(sys_umount, missing, 0), (long)-ENOENT);
    KT_CHECK_EQ(user_call(sys_mount, none, dir, tmpfs, 0x80000000ul, nullptr), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_mount, none, dir, bogus, 0, nullptr), (long)-ENODEV);
    KT_CHECK_EQ(user_call(sys_mount, none, missing, tmpfs, 0, nullptr), (long)-ENOENT);
    // The root of the new file system is a directory, so it cannot be mounted over a regular file.
    KT_CHECK_EQ(user_call(sys_mount, none, file_in, tmpfs, 0, nullptr), (long)-ENOTDIR);
    // Read-only through the bind remount refuses while a writer holds it.
    KT_CHECK_EQ(user_call(sys_mount, none, dir, nullptr, 0x20 | 0x1000 | 0x1, nullptr), (long)-EBUSY);
    // The refused remount must leave nothing behind: the mount has to be still writable, or the
    // open writer would sit on a read-only mount.
    KT_CHECK(!__mnt_is_readonly(f->path.mnt));
    // Lazy: gone from the table, the open file still works.
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x2), 0l);
    KT_CHECK(!is_mounted("/kt_mnt"));
    s64 pos = 0;
    // The open file holds its own reference to the mount, so the detached file system lives on
    // until the fput that follows.
    KT_CHECK_EQ(kernel_write(f, "xy", 2, &pos), 2l);
    fput(f);
    // The path now leads to the plain directory below, which is not a mount root.
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), (long)-EINVAL);  // not mounted any more
    // Without the administrator capability: -EPERM.
    set_admin(false);
    KT_CHECK_EQ(user_call(sys_mount, none, dir, tmpfs, 0, nullptr), (long)-EPERM);
    // The expiry steps mount again, so the capability has to be back by this point.
    set_admin(true);
    // Expiry: the first call marks, the second unmounts.
    KT_ASSERT(user_call(sys_mount, none, dir, tmpfs, 0, nullptr) == 0);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x4), (long)-EAGAIN);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x4), 0l);
    KT_CHECK(!is_mounted("/kt_mnt"));
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(mounts, bind_move_and_the_tables) {
    user_strings u((char*)ktest_user::map_data_for_kernel());
    char* a = u.put("/kt_a");
    // The space here and the '#' in the device name are characters that the tables must escape, as
    // \040 and \043; a raw space would split a field in two.
    char* b = u.put("/kt_b b");
    char* c = u.put("/kt_c");
    char* sub = u.put("/kt_a/sub");
    char* bsub = u.put("/kt_b b/sub");
    char* ramfs = u.put("ramfs");
    char* dev = u.put("dev#1 x");
    KT_ASSERT(user_call(sys_mkdir, a, 0755) == 0 && user_call(sys_mkdir, b, 0755) == 0 && user_call(sys_mkdir, c, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, dev, a, ramfs, 0x400, nullptr) == 0);  // noatime
    KT_ASSERT(user_call(sys_mkdir, sub, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, a, b, nullptr, 0x1000, nullptr) == 0);  // bind
    // A bind makes a second mount of the same super block and no new file system, which is what
    // the pointer comparison shows.
    KT_CHECK(sb_at("/kt_b b") == sb_at("/kt_a"));
    KT_CHECK_EQ(user_call(sys_mount, nullptr, b, nullptr, 0x1000, nullptr), (long)-EINVAL);  // bind without a source
    // A read-only bind of a writable file system.
    KT_ASSERT(user_call(sys_mount, nullptr, b, nullptr, 0x20 | 0x1000 | 0x1, nullptr) == 0);
    char line[256];
    KT_ASSERT(read_whole("/proc/mounts") > 0);
    // The search uses the escaped spelling, since table_line compares with the text as printed.
    KT_ASSERT(table_line("/kt_b\\040b", 2, line, sizeof(line)));
    // The read-only state belongs to this one mount. It took over noatime from the mount it was
    // bound from, and the remount kept it.
    KT_CHECK_STREQ(line, "dev\\0431\\040x /kt_b\\040b ramfs ro,noatime 0 0");
    KT_ASSERT(read_whole("/proc/self/mountinfo") > 0);
    KT_ASSERT(table_line("/kt_b\\040b", 5, line, sizeof(line)));
    // id parent major:minor root mountpoint options - type source super-options
    {
        int id, parent;
        unsigned maj, min;
        char rest[200];
        // The width 199 leaves room for the terminator in rest, and the scan set takes everything
        // up to the newline, spaces included. A result of 5 means all the fields were converted.
        KT_CHECK(sscanf(line, "%d %d %u:%u %199[^\n]", &id, &parent, &maj, &min, rest) == 5);
        KT_CHECK_EQ(maj, 0u);
        // Both levels are visible in one line: "ro" before the dash is the mount's own option,
        // "rw" at the end is the super block's, which the bind remount did not touch.
        KT_CHECK_STREQ(rest, "/ /kt_b\\040b ro,noatime - ramfs dev\\0431\\040x rw");
        path p;
        KT_ASSERT(kern_path("/kt_b b", PW_FOLLOW, &p) == 0);
        KT_CHECK_EQ(id, p.mnt->mnt_id);
        KT_CHECK_EQ(parent, p.mnt->mnt_parent->mnt_id);
        // The minor number is the low 20 bits of the device number.
        KT_CHECK_EQ(min, p.mnt->mnt_sb->s_dev & 0xfffff);
        path_put(&p);
    }
    // Moving the bind mount elsewhere; moving it below itself loops.
    KT_CHECK_EQ(user_call(sys_mount, b, bsub, nullptr, 0x2000, nullptr), (long)-ELOOP);
    KT_CHECK_EQ(user_call(sys_mount, b, c, nullptr, 0x2000, nullptr), 0l);
    // A move takes the mount away from its old place, where a bind would have left it in both.
    KT_CHECK(!is_mounted("/kt_b\\040b"));
    KT_CHECK(is_mounted("/kt_c"));
    KT_CHECK(sb_at("/kt_c") == sb_at("/kt_a"));
    KT_CHECK_EQ(user_call(sys_umount, c, 0), 0l);
    KT_CHECK_EQ(user_call(sys_umount, a, 0), 0l);
    KT_CHECK(user_call(sys_rmdir, a) == 0 && user_call(sys_rmdir, b) == 0 && user_call(sys_rmdir, c) == 0);
    ktest_user::unmap_data_for_kernel();
}

KTEST(mounts, table_poll_reports_changes) {
    user_strings u((char*)ktest_user::map_data_for_kernel());
    char* dir = u.put("/kt_poll");
    char* ramfs = u.put("ramfs");
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    // Proc has to be mounted before the file is opened and polled, because a later proc mount
    // would itself be a change to the table.
    ensure_proc();
    file* f = filp_open("/proc/self/mountinfo", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    // The null wait table makes poll return its state at once. 0x41 is the state of a table with
    // no change since the last look.
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x41u);
    KT_ASSERT(user_call(sys_mount, ramfs, dir, ramfs, 0, nullptr) == 0);
    // A change adds the bits 0x0a to 0x41, giving 0x4b. The poll that reports it also marks it as
    // seen, so the next one is back at 0x41 and the order of these calls matters.
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x4bu);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x41u);
    KT_ASSERT(user_call(sys_umount, dir, 0) == 0);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x4bu);
    KT_CHECK_EQ(f->ops->poll(f, nullptr), 0x41u);
    fput(f);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}

// Propagation: which of the other places sees a mount made at one of them.
KTEST(mounts, propagation_table) {
    user_strings u((char*)ktest_user::map_data_for_kernel());
    char* p = u.put("/kt_p");
    char* q = u.put("/kt_q");
    char* ramfs = u.put("ramfs");
    char* pa = u.put("/kt_p/a");
    char* pb = u.put("/kt_p/b");
    char* qb = u.put("/kt_q/b");
    char* qc = u.put("/kt_q/c");
    KT_ASSERT(user_call(sys_mkdir, p, 0755) == 0 && user_call(sys_mkdir, q, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, ramfs, p, ramfs, 0, nullptr) == 0);
    KT_ASSERT(user_call(sys_mkdir, pa, 0755) == 0 && user_call(sys_mkdir, pb, 0755) == 0);
    const char* dirs[] = {"a", "b", "c"};
    // Only "c" is new here, as "a" and "b" exist from the calls above. The result is left
    // unchecked, so the repeated attempts do not stop the test.
    for (const char* d : dirs) {
        char name[16] = "/kt_p/";
        strcat(name, d);
        init_mkdir(name, 0755);
    }
    // 0x140000 is 0x100000 and 0x40000 together, shared and private in one call.
    KT_CHECK_EQ(user_call(sys_mount, nullptr, p, nullptr, 0x140000, nullptr), (long)-EINVAL);  // two types
    // This has to come before the bind: a bind of a shared mount joins its peer group, while a
    // bind of a private one would stand alone.
    KT_ASSERT(user_call(sys_mount, nullptr, p, nullptr, 0x100000, nullptr) == 0);             // shared
    KT_ASSERT(user_call(sys_mount, p, q, nullptr, 0x1000, nullptr) == 0);                     // a peer
    // The rows build on each other and must stay in order: /kt_q goes from peer to slave to
    // private, and the mounts made by earlier rows stay in place.
    static const struct {
        unsigned long q_type;  // what /kt_q becomes first (0: stays a peer)
        char* at;
        const char* seen_at;   // the other place
        bool seen;
    } cases[] = {
        {0, pa, "/kt_q/a", true},          // peers see each other
        {0x80000, pb, "/kt_q/b", true},    // a slave receives from its master
        {0x80000, qc, "/kt_p/c", false},   // and sends nothing back
        {0x40000, qb, "/kt_p/b", false},   // private: nothing either way
    };
    for (auto& c : cases) {
        if (c.q_type) KT_ASSERT(user_call(sys_mount, nullptr, q, nullptr, c.q_type, nullptr) == 0);
        // Compared before and after, because a place can already hold a mount. In the last row
        // /kt_p/b still carries the one from the second row, so asking only whether something is
        // mounted there would give the wrong answer.
        super_block* before = sb_at(c.seen_at);
        KT_ASSERT(user_call(sys_mount, ramfs, c.at, ramfs, 0, nullptr) == 0);
        super_block* after = sb_at(c.seen_at);
        if ((before != after) != c.seen) ktest_diag("mount at %s seen at %s: %d", c.at, c.seen_at, before != after);
        KT_CHECK_EQ(before != after, c.seen);
    }
    KT_ASSERT(read_whole("/proc/self/mountinfo") > 0);
    char line[256];
    KT_CHECK(table_line("/kt_p", 5, line, sizeof(line)) && strstr(line, " shared:"));
    // The last row made /kt_q private, so its line has neither the tag of a peer group nor that of
    // a master.
    KT_CHECK(table_line("/kt_q", 5, line, sizeof(line)) && !strstr(line, " shared:") && !strstr(line, "master:"));
    // Unmounting the shared mount's child takes the propagated copy too.
    KT_CHECK_EQ(user_call(sys_umount, pa, 0), 0l);
    KT_CHECK(!is_mounted("/kt_p/a"));
    // Mounts are still sitting below both places, such as the one at /kt_q/b, so the detach flag
    // is used to take the whole subtree down in one call.
    KT_CHECK_EQ(user_call(sys_umount, q, 0x2), 0l);
    KT_CHECK_EQ(user_call(sys_umount, p, 0x2), 0l);
    KT_CHECK(!is_mounted("/kt_p") && !is_mounted("/kt_q") && !is_mounted("/kt_q/b"));
    KT_CHECK(user_call(sys_rmdir, p) == 0 && user_call(sys_rmdir, q) == 0);
    ktest_user::unmap_data_for_kernel();
}

// A copied namespace: shared mounts stay peers across it, private ones do not.
KTEST(mounts, namespace_copy_and_peers) {
    KT_ASSERT(init_mkdir("/kt_ns", 0755) == 0);
    KT_ASSERT(initfs_mount("ramfs", "/kt_ns", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(init_mkdir("/kt_ns/x", 0755) == 0 && init_mkdir("/kt_ns/y", 0755) == 0);
    path p;
    KT_ASSERT(kern_path("/kt_ns", PW_FOLLOW, &p) == 0);
    // Group ids and propagation types are changed under the tree lock. The id is given first,
    // since a shared mount is identified by its group.
    mount_tree_lock();
    KT_ASSERT(mount_group_ids_give(p.mnt, false) == 0);
    mount_change_propagation(p.mnt, MS_SHARED);
    mount_tree_unlock();
    path xmp;  // the mount-point dentry of /kt_ns/x before anything covers it
    // Must be looked up before /kt_ns/x is covered. The dentry belongs to the super block that
    // both namespaces share, so it serves as the key for the copied mount as well.
    KT_ASSERT(kern_path("/kt_ns/x", 0, &xmp) == 0);
    mount_ns* cur = current_mount_ns();
    // With a task's root and working directory: both move to the copies.
    task_fs_ctx* fs = fs_struct_duplicate(current_fs_ctx());
    KT_ASSERT(fs);
    mount_ns* copy = mount_ns_copy(clone_new_mount_ns, cur, cur->user_ns, fs);
    KT_ASSERT(!IS_ERR(copy));
    KT_CHECK(fs->root.mnt->mnt_ns == copy);
    KT_CHECK(fs->cwd.mnt->mnt_ns == copy);
    // The root mount is a different object in the copy, yet it shows the same file system.
    KT_CHECK(fs->root.mnt->mnt_sb == current_fs_ctx()->root.mnt->mnt_sb);
    task_fs_free(fs);
    KT_CHECK_EQ(copy->nr_mounts, cur->nr_mounts);
    // The copy of /kt_ns in the new namespace.
    mount* twin = nullptr;
    // The copied tree is walked from its root. Only /kt_ns uses this ramfs instance, so the super
    // block is enough to recognise its counterpart.
    for (mount* m = copy->root; m; m = mount_tree_next(m, copy->root))
        if (m->mnt_sb == p.mnt->mnt_sb && m != p.mnt) twin = m;
    KT_ASSERT(twin);
    // The same group id on both sides is what makes the two mounts peers, and the next mount
    // relies on that to travel across.
    KT_CHECK_EQ(twin->mnt_group_id, p.mnt->mnt_group_id);
    KT_ASSERT(initfs_mount("ramfs", "/kt_ns/x", "ramfs", 0, nullptr) == 0);
    // The lookup key is the parent mount together with the mount-point dentry, so a hit under twin
    // proves that the mount arrived in the other namespace.
    KT_CHECK(mount_hash_lookup(twin, xmp.dentry) != nullptr);  // the copy received the mount
    path_put(&xmp);
    mount_ns_put(copy);
    KT_CHECK_EQ(initfs_umount("/kt_ns/x", 0), 0);
    // p still holds a reference to this mount, so it is detached with 0x2; the path is put only
    // afterwards.
    KT_CHECK_EQ(initfs_umount("/kt_ns", 0x2), 0);
    path_put(&p);
    KT_CHECK_EQ(init_rmdir("/kt_ns"), 0);
}

extern "C" {
// Takes plain integers and no user pointers, so the test calls it directly instead of through
// user_call.
long sys_fsmount(int fs_fd, unsigned flags, unsigned attr);
long sys_close(unsigned fd);
}

// The new mount calls give the same mount as mount(2); their errors, and
// the messages a context keeps for its reader.
KTEST(mounts, context_calls_build_a_mount) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* tmpfs = u.put("tmpfs");
    char* size = u.put("size");
    char* k64 = u.put("64k");
    char* bogus = u.put("bogus");
    char* source = u.put("source");
    char* none = u.put("none");
    char* empty = u.put("");
    char* dir = u.put("/kt_fsm");
    char* dir2 = u.put("/kt_fsm2");
    char* inner = u.put("/kt_fsm/d");
    // The reply area starts well behind the strings, which keep growing from the start of the
    // page: "ro" is added later on.
    char* msg = page + 2048;
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0 && user_call(sys_mkdir, dir2, 0755) == 0);
    KT_CHECK_EQ(user_call(fsctx_open, tmpfs, 2), (long)-EINVAL);
    KT_CHECK_EQ(user_call(fsctx_open, bogus, 0), (long)-ENODEV);
    long fd = user_call(fsctx_open, tmpfs, 1);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(user_call(fsctx_config, (int)fd, 2, size, k64, 0), (long)-EINVAL);  // a blob needs its length
    KT_CHECK_EQ(user_call(fsctx_config, (int)fd, 3, size, k64, -1), (long)-EINVAL);
    KT_CHECK_EQ(user_call(fsctx_config, (int)fd, 9, nullptr, nullptr, 0), (long)-EOPNOTSUPP);
    // Command 1 sets a key with a string value. The unknown key is refused, and the refusal leaves
    // the message that the reads below fetch.
    KT_CHECK_EQ(user_call(fsctx_config, (int)fd, 1, bogus, k64, 0), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, msg, 8), (long)-EMSGSIZE);  // the message stays
    // One read hands over one message and removes it. The bytes come without a terminator, so the
    // test adds one before comparing.
    long n = user_call(sys_read, (unsigned)fd, msg, 200);
    KT_ASSERT(n > 0);
    msg[n] = 0;
    KT_CHECK_STREQ(msg, "e tmpfs: Unknown parameter 'bogus'\n");
    KT_CHECK_EQ(user_call(sys_read, (unsigned)fd, msg, 200), (long)-ENODATA);
    KT_ASSERT(user_call(fsctx_config, (int)fd, 1, size, k64, 0) == 0);
    KT_ASSERT(user_call(fsctx_config, (int)fd, 1, source, none, 0) == 0);
    // Parameters alone give nothing to mount; command 6 has to build the tree first, and it works
    // only once for a context.
    KT_CHECK_EQ(sys_fsmount((int)fd, 0, 0), (long)-EINVAL);  // no tree yet
    KT_ASSERT(user_call(fsctx_config, (int)fd, 6, nullptr, nullptr, 0) == 0);
    KT_CHECK_EQ(user_call(fsctx_config, (int)fd, 6, nullptr, nullptr, 0), (long)-EBUSY);
    KT_CHECK_EQ(sys_fsmount((int)fd, 0x4, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_fsmount((int)fd, 0, 0x70), (long)-EINVAL);
    // The attributes given here belong to the mount, not to the super block, and show up later as
    // "nosuid,nodev" in the table.
    long mfd = sys_fsmount((int)fd, 1, 0x2 | 0x4);  // nosuid, nodev
    KT_ASSERT(mfd >= 0);
    KT_CHECK_EQ(sys_fsmount((int)fd, 0, 0), (long)-EBUSY);  // mounted already
    // With an empty path and 0x4 the source is the mount behind the descriptor itself.
    KT_ASSERT(user_call(sys_move_mount, (int)mfd, empty, AT_FDCWD, dir, 0x4) == 0);
    char line[256];
    KT_ASSERT(read_whole("/proc/mounts") > 0);
    KT_ASSERT(table_line("/kt_fsm", 2, line, sizeof(line)));
    KT_CHECK_STREQ(line, "none /kt_fsm tmpfs rw,nosuid,nodev,relatime,size=64k 0 0");
    sys_close((unsigned)mfd);
    KT_CHECK(is_mounted("/kt_fsm"));  // attached: closing the file leaves it
    // Reconfiguration through fspick: only the root of a mount.
    KT_ASSERT(user_call(sys_mkdir, inner, 0755) == 0);
    KT_CHECK_EQ(user_call(fsctx_pick, AT_FDCWD, inner, 0), (long)-EINVAL);
    long pfd = user_call(fsctx_pick, AT_FDCWD, dir, 0);
    KT_ASSERT(pfd >= 0);
    char* ro = u.put("ro");
    KT_ASSERT(user_call(fsctx_config, (int)pfd, 0, ro, nullptr, 0) == 0);
    KT_CHECK_EQ(user_call(fsctx_config, (int)pfd, 7, nullptr, nullptr, 0), 0l);
    // Command 7 on a picked context changes the super block, so the read-only state holds for the
    // file system and not just for this one mount.
    KT_CHECK(sb_at("/kt_fsm")->s_flags & SB_RDONLY);
    sys_close((unsigned)pfd);
    // A detached copy from open_tree goes away with its file.
    long tfd = user_call(sys_open_tree, AT_FDCWD, dir, 0x1 | 0x80000);
    KT_ASSERT(tfd >= 0);
    super_block* sb = sb_at("/kt_fsm");
    KT_CHECK_EQ(user_call(sys_move_mount, (int)tfd, empty, AT_FDCWD, dir2, 0x4 | 0x100 | 0x200), (long)-EINVAL);
    // Once attached, the copy belongs to the tree: closing tfd does not remove it, and it needs an
    // unmount of its own below.
    KT_ASSERT(user_call(sys_move_mount, (int)tfd, empty, AT_FDCWD, dir2, 0x4) == 0);
    KT_CHECK(sb_at("/kt_fsm2") == sb);
    sys_close((unsigned)tfd);
    KT_CHECK_EQ(user_call(sys_umount, dir2, 0), 0l);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), 0l);
    sys_close((unsigned)fd);
    KT_CHECK(user_call(sys_rmdir, dir) == 0 && user_call(sys_rmdir, dir2) == 0);
    ktest_user::unmap_data_for_kernel();
}

KTEST(mounts, setattr_record_checks) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* dir = u.put("/kt_sa");
    char* ramfs = u.put("ramfs");
    // The record is used as 64-bit words: the first holds the attributes to set, the second those
    // to clear.
    u64* rec = (u64*)(page + 1024);
    memset(rec, 0, 64);
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 32), 0l);  // nothing asked: not even looked up
    rec[0] = 0x1;
    // 32 bytes is the smallest record accepted and 4096 the largest, so 31 and 4097 fall just
    // outside on either side.
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 31), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 4097), (long)-E2BIG);
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0x2, rec, 32), (long)-EINVAL);
    rec[0] = 0x10;
    // Access-time settings are a choice of one and not independent bits, so setting one requires
    // clearing the whole field, 0x70, in the same call, as the successful call below does.
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 32), (long)-EINVAL);  // atime without clearing it
    ((u8*)rec)[40] = 1;
    rec[0] = 0x1;
    // A record longer than the known 32 bytes is refused when its extra part holds something other
    // than zero; here byte 40 does.
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 48), (long)-E2BIG);
    ((u8*)rec)[40] = 0;
    KT_ASSERT(user_call(sys_mount, ramfs, dir, ramfs, 0, nullptr) == 0);
    rec[0] = 0x1 | 0x10;  // read-only, no access times
    rec[1] = 0x70;
    KT_CHECK_EQ(user_call(sys_mount_setattr, AT_FDCWD, dir, 0, rec, 32), 0l);
    char line[256];
    KT_ASSERT(read_whole("/proc/mounts") > 0);
    KT_ASSERT(table_line("/kt_sa", 2, line, sizeof(line)));
    KT_CHECK_STREQ(line, "ramfs /kt_sa ramfs ro,noatime 0 0");
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}

extern "C" {
long sys_statmount(const void* req, void* buf, size_t bufsize, unsigned flags);
long sys_listmount(const void* req, u64* ids, size_t nr, unsigned flags);
}

KTEST(mounts, statmount_and_listmount) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* dir = u.put("/kt_st");
    char* tmpfs = u.put("tmpfs");
    char* src = u.put("st src");
    char* opts = u.put("size=32k,mode=0750");
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, src, dir, tmpfs, 0x8, opts) == 0);  // noexec
    path p;
    KT_ASSERT(kern_path("/kt_st", PW_FOLLOW, &p) == 0);
    u64 id = p.mnt->mnt_id_unique;
    u64 parent_id = p.mnt->mnt_parent->mnt_id_unique;
    path_put(&p);
    // Unique ids lie above 0x80000000, which keeps them apart from the small reusable ids in
    // mountinfo. A request with exactly that value is refused further down.
    KT_CHECK(id > 0x80000000ull);
    u32* req = (u32*)(page + 512);
    char* buf = page + 1024;  // 3 KiB for the reply
    // Writes the size at byte 0, the mount id at byte 8 and the parameter at byte 16. The first 64
    // bytes are cleared, so an extra byte set for one case does not leak into the next.
    auto set_req = [&](u32 size, u64 mnt_id, u64 param) {
        memset(req, 0, 64);
        req[0] = size;
        memcpy(req + 2, &mnt_id, 8);
        memcpy(req + 4, &param, 8);
    };
    set_req(24, id, 0x1 | 0x2 | 0x20 | 0x10 | 0x80 | 0x200 | 0x400 | 0x1000);
    KT_ASSERT(sys_statmount(req, buf, 3072, 0) == 0);
    u32 size;
    u64 mask, magic, attr, got_id, got_parent, supported;
    memcpy(&size, buf, 4);
    memcpy(&mask, buf + 8, 8);
    memcpy(&magic, buf + 24, 8);
    memcpy(&got_id, buf + 40, 8);
    memcpy(&got_parent, buf + 48, 8);
    memcpy(&attr, buf + 64, 8);
    memcpy(&supported, buf + 144, 8);
    // The reply's mask names the parts that were filled in, and here it has to equal the request.
    KT_CHECK_EQ(mask, 0x1ull | 0x2 | 0x20 | 0x10 | 0x80 | 0x200 | 0x400 | 0x1000);
    KT_CHECK_EQ(magic, 0x01021994ull);
    KT_CHECK_EQ(got_id, id);
    KT_CHECK_EQ(got_parent, parent_id);
    KT_CHECK_EQ(attr, 0x8ull);  // noexec, relative atime
    KT_CHECK_EQ(supported, 0x7fffull);
    const char* strings = buf + 512;
    // String members hold an offset from byte 512 of the reply, where the string area begins, and
    // not an address.
    auto str = [&](int off) {
        u32 o;
        memcpy(&o, buf + off, 4);
        return strings + o;
    };
    KT_CHECK_STREQ(str(36), "tmpfs");
    KT_CHECK_STREQ(str(108), "/kt_st");
    KT_CHECK_STREQ(str(4), "size=32k,mode=750");
    KT_CHECK_STREQ(str(124), "st src");
    u32 nopts;
    memcpy(&nopts, buf + 128, 4);
    // The option array holds the same options as the comma-separated string, but as separate
    // strings: "size=32k" and "mode=750" make two.
    KT_CHECK_EQ(nopts, 2u);
    KT_CHECK_STREQ(str(132), "size=32k");
    KT_CHECK(size > 512 && size < 3072);
    // Request errors.
    set_req(23, id, 0x1);
    KT_CHECK_EQ(sys_statmount(req, buf, 3072, 0), (long)-EINVAL);
    set_req(33, id, 0x1);
    ((u8*)req)[32] = 1;
    KT_CHECK_EQ(sys_statmount(req, buf, 3072, 0), (long)-E2BIG);
    set_req(24, 0x80000000ull, 0x1);
    KT_CHECK_EQ(sys_statmount(req, buf, 3072, 0), (long)-EINVAL);
    set_req(24, id, 0x20);
    // 512 bytes hold the fixed part but leave no room for the requested string.
    KT_CHECK_EQ(sys_statmount(req, buf, 512, 0), (long)-EOVERFLOW);
    KT_CHECK_EQ(sys_statmount(req, buf, 3072, 2), (long)-EINVAL);
    set_req(24, id + 1000, 0x1);
    KT_CHECK_EQ(sys_statmount(req, buf, 3072, 0), (long)-ENOENT);
    // listmount: ascending from the start, resumed, descending.
    u64* ids = (u64*)(page + 2048);
    set_req(24, 0xFFFFFFFFFFFFFFFFull, 0);
    long n = sys_listmount(req, ids, 64, 0);
    // At least the root and /kt_st must be listed.
    KT_ASSERT(n >= 2);
    bool seen = false;
    for (long i = 0; i < n; i++) {
        if (i) KT_CHECK(ids[i] > ids[i - 1]);
        if (ids[i] == id) seen = true;
    }
    KT_CHECK(seen);
    u64 first = ids[0], second = ids[1];
    // The parameter is the last id already seen, and the listing goes on behind it: after ids[0]
    // comes ids[1], not ids[0] again.
    set_req(24, 0xFFFFFFFFFFFFFFFFull, first);
    KT_CHECK(sys_listmount(req, ids, 1, 0) == 1 && ids[0] == second);
    set_req(24, 0xFFFFFFFFFFFFFFFFull, 0);
    long m = sys_listmount(req, ids, 64, 1);
    // The reverse flag changes the order only, so the count has to match the ascending listing.
    KT_CHECK_EQ(m, n);
    for (long i = 1; i < m; i++) KT_CHECK(ids[i] < ids[i - 1]);
    KT_CHECK_EQ(sys_listmount(req, ids, 1000001, 0), (long)-EOVERFLOW);
    // A resume point has to be 0 or lie in the range of the unique ids; 5 does neither.
    set_req(24, 0xFFFFFFFFFFFFFFFFull, 5);
    KT_CHECK_EQ(sys_listmount(req, ids, 4, 0), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}

namespace {
// Maps the data page itself and leaves it mapped, so the calling test unmaps it at its end. The
// parameter hides the shared buffer of the same name.
long write_file(const char* name, const char* text) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page + 3000, text);
    s64 pos = 0;
    // The write path takes a user pointer, so the text goes through the data page. The terminator
    // is not sent, and writing "3" therefore returns 1.
    long r = vfs_write_user(f, as_user_ptr<const char>(page + 3000), strlen(text), &pos);
    fput(f);
    return r;
}
}  // namespace

// The limit on mounts per namespace, drop_caches, and nullfs.
KTEST(mounts, limits_drop_caches_and_nullfs) {
    // Proc must be up before the mounts are counted below, as mounting it later would use up the
    // one free place.
    ensure_proc();
    KT_ASSERT(read_whole("/proc/sys/fs/mount-max") > 0);
    KT_CHECK_STREQ(text, "100000\n");
    KT_CHECK_EQ(write_file("/proc/sys/fs/mount-max", "0"), (long)-EINVAL);
    char num[16];
    // With n mounts present the limit becomes n + 1: the first mount below fits and the second
    // gets -ENOSPC.
    snprintf(num, sizeof(num), "%u", current_mount_ns()->nr_mounts + 1);
    KT_ASSERT(write_file("/proc/sys/fs/mount-max", num) > 0);
    KT_ASSERT(init_mkdir("/kt_lim", 0755) == 0);
    KT_CHECK_EQ(initfs_mount("ramfs", "/kt_lim", "ramfs", 0, nullptr), 0);
    KT_CHECK_EQ(initfs_mount("ramfs", "/kt_lim", "ramfs", 0, nullptr), -ENOSPC);
    // The limit is system-wide, so it goes back to the value read at the start before the
    // clean-up.
    KT_ASSERT(write_file("/proc/sys/fs/mount-max", "100000") > 0);
    KT_CHECK_EQ(initfs_umount("/kt_lim", 0), 0);
    KT_CHECK_EQ(init_rmdir("/kt_lim"), 0);
    KT_CHECK_EQ(write_file("/proc/sys/vm/drop_caches", "0"), (long)-EINVAL);
    KT_CHECK_EQ(write_file("/proc/sys/vm/drop_caches", "5"), (long)-EINVAL);
    KT_CHECK_EQ(write_file("/proc/sys/vm/drop_caches", "3"), 1l);
    // nullfs: one instance, an empty directory nothing can be made in.
    extern fs_type nullfs_fs_type;
    mount* a = kern_mount_type(&nullfs_fs_type, 0, "nullfs", nullptr);
    mount* b = kern_mount_type(&nullfs_fs_type, 0, "nullfs", nullptr);
    KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
    // Two separate mounts over one super block; each still needs its own mntput.
    KT_CHECK(a->mnt_sb == b->mnt_sb);
    inode* root = a->mnt_root->d_inode_ref;
    KT_CHECK_EQ(root->i_mode, (u16)040555);
    KT_CHECK(inode_is_empty_dir(root));
    // With no create or mkdir operation in the table, nothing can be made here whatever the
    // caller's rights are.
    KT_CHECK(!root->i_ops->create && !root->i_ops->mkdir);
    KT_CHECK(a->mnt_sb->s_flags & SB_NOUSER);
    mntput(a);
    mntput(b);
    ktest_user::unmap_data_for_kernel();
}

// open_tree with a new namespace: a namespace file whose namespace holds a
// copy of this namespace's root with the tree on it.
KTEST(mounts, open_tree_into_a_new_namespace) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* dir = u.put("/kt_otn");
    char* ramfs = u.put("ramfs");
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, ramfs, dir, ramfs, 0, nullptr) == 0);
    long fd = user_call(sys_open_tree, AT_FDCWD, dir, 0x2 | 0x80000);
    KT_ASSERT(fd >= 0);
    file* f = fget((unsigned)fd);
    KT_ASSERT(f);
    KT_CHECK(f->inode->i_sb->s_magic == 0x6e736673);
    // The inode's private pointer leads to the ns_common embedded in the namespace, and
    // container_of steps back to the enclosing mount_ns. The pointer is used only while f holds
    // the file.
    mount_ns* ns = container_of((ns_common*)f->inode->i_fs_private, mount_ns, ns);
    KT_CHECK_EQ(ns->nr_mounts, 2u);
    KT_CHECK(!ns->is_anon && ns != current_mount_ns());
    // The opened tree sits directly on top of the copied root, which accounts for the count of
    // two.
    KT_CHECK(ns->root->overmount && ns->root->overmount->mnt_sb == sb_at("/kt_otn"));
    fput(f);
    sys_close((unsigned)fd);
    // 0x1 asks for a detached copy and 0x2 for a new namespace, and the two cannot be combined.
    KT_CHECK_EQ(user_call(sys_open_tree, AT_FDCWD, dir, 0x3), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}


// Private clones stay out of every namespace; a subtree lookup leaves the
// super block active and locked; open_tree_attr applies its attributes
// before the descriptor appears and leaves none behind on failure.
KTEST(mounts, private_clones_subtrees_and_tree_attributes) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* dir = u.put("/kt_pc");
    char* ramfs = u.put("ramfs");
    u64* rec = (u64*)(page + 1024);
    memset(rec, 0, 32);
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, ramfs, dir, ramfs, 0, nullptr) == 0);
    KT_ASSERT(init_mkdir("/kt_pc/a", 0755) == 0 && init_mkdir("/kt_pc/a/b", 0755) == 0);
    path p;
    KT_ASSERT(kern_path("/kt_pc", 0, &p) == 0);
    super_block* sb = p.mnt->mnt_sb;
    mount* c = clone_private_mount(&p);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK(c->mnt_ns == MNT_NS_INTERNAL && c->mnt_sb == sb && !c->mnt_group_id);
    // Read after the clone exists, so that the reference taken by cloning is not mistaken for one
    // left by the subtree lookup.
    int active = atomic_read(&sb->s_active);
    dentry* d = mount_subtree(c, "a/b");
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_STREQ((const char*)d->d_qname.name, "b");
    KT_CHECK(d->d_super == sb && rwsem_is_locked(&sb->s_umount));
    KT_CHECK_EQ(atomic_read(&sb->s_active), active + 1);
    // The lookup returns with s_umount held for writing and an extra active reference. The lock is
    // released here, the reference only at the end of the test.
    up_write(&sb->s_umount);
    c = clone_private_mount(&p);
    KT_ASSERT(!IS_ERR(c));
    // A missing component gives an error pointer, and the test has no lock, dentry or reference to
    // release after it.
    KT_CHECK(mount_subtree(c, "a/none") == (dentry*)ERR_PTR(-ENOENT));
    // Unbindable mounts are not cloned.
    KT_ASSERT(user_call(sys_mount, nullptr, dir, nullptr, MS_UNBINDABLE, nullptr) == 0);
    KT_CHECK(clone_private_mount(&p) == (mount*)ERR_PTR(-EINVAL));
    // Back to private, since the tree copy below would be refused for an unbindable mount as well.
    KT_ASSERT(user_call(sys_mount, nullptr, dir, nullptr, MS_PRIVATE, nullptr) == 0);
    path_put(&p);
    // A read-only detached copy, already read-only when its descriptor comes.
    rec[0] = 0x1;
    long fd = user_call(sys_open_tree_attr, AT_FDCWD, dir, 0x1 | 0x80000, rec, 32);
    KT_ASSERT(fd >= 0);
    file* f = fget_raw((unsigned)fd);
    KT_ASSERT(f);
    KT_CHECK(f->path.mnt->mnt_flags & MF_READONLY);
    KT_CHECK(f->path.mnt->mnt_sb == sb);
    fput(f);
    sys_close((unsigned)fd);
    KT_CHECK_EQ(user_call(sys_open_tree_attr, AT_FDCWD, dir, 0x1, rec, 31), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_open_tree_attr, AT_FDCWD, dir, 0x1, nullptr, 8), (long)-EINVAL);
    // Descriptors are handed out lowest free number first, and fd was closed above. Had a failed
    // call kept one, this open would return a higher number.
    long again = user_call(sys_open_tree, AT_FDCWD, dir, 0x80000);
    KT_CHECK_EQ(again, fd);  // the failed calls left no descriptor behind
    if (again >= 0) sys_close((unsigned)again);
    // The subtree's dentry held the super block through the unmount.
    KT_CHECK_EQ(user_call(sys_umount, dir, 0x2), 0l);
    // The dentry belongs to the super block, so it is put before the last active reference goes.
    dput(d);
    deactivate_super(sb);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}


// A remount that names no access-time rule keeps the mount's; pivoting
// onto the root's own mount is refused.
KTEST(mounts, remount_atime_and_pivot_onto_the_root) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    user_strings u(page);
    char* dir = u.put("/kt_at");
    char* ramfs = u.put("ramfs");
    char* root = u.put("/");
    KT_ASSERT(user_call(sys_mkdir, dir, 0755) == 0);
    KT_ASSERT(user_call(sys_mount, ramfs, dir, ramfs, 0x400, nullptr) == 0);  // noatime
    path p;
    KT_ASSERT(kern_path("/kt_at", 0, &p) == 0);
    // The flags are read through the held path, so the checks below look at the same mount object
    // before and after the remounts.
    KT_CHECK(p.mnt->mnt_flags & MF_NOATIME);
    KT_CHECK_EQ(user_call(sys_mount, nullptr, dir, nullptr, 0x20 | 0x1000 | 0x8, nullptr), 0l);  // bind remount, noexec
    // The call named only noexec. Relative access times are the default for a new mount, but a
    // remount must not bring them in by itself.
    KT_CHECK((p.mnt->mnt_flags & MF_NOATIME) && !(p.mnt->mnt_flags & MF_RELATIME));
    KT_CHECK_EQ(user_call(sys_mount, nullptr, dir, nullptr, 0x20 | 0x1000 | 0x200000, nullptr), 0l);  // relatime asked
    // An explicit rule replaces the old one; the two flags are not kept side by side.
    KT_CHECK(!(p.mnt->mnt_flags & MF_NOATIME) && (p.mnt->mnt_flags & MF_RELATIME));
    // Released before the unmount, which is a plain one and needs the mount idle.
    path_put(&p);
    KT_CHECK_EQ(user_call(sys_pivot_root, root, root), (long)-EBUSY);
    KT_CHECK_EQ(user_call(sys_umount, dir, 0), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, dir), 0l);
    ktest_user::unmap_data_for_kernel();
}
