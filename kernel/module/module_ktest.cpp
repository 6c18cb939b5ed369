/*
 * Loads small modules carried in the test image through the loader and checks what the kernel then
 * shows of them: symbol lookups, reference counts, parameters, taints, page protection, log
 * records and sysfs files. Images reach the loader either from memory, through a private copy that
 * a test may alter first, or through the file descriptor system call with a hand-built register
 * frame. The tests share the kernel's own module list, log and sysfs tree, and the modules have
 * fixed names. A test that loads one therefore has to drop its references and unload it, or the
 * next load fails with -EEXIST.
 */
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/kallsyms.h>
#include <orvex/module.h>
#include <orvex/sprintf.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk_ringbuffer.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include "../printk/internal.h"
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <orvex/err.h>
#include <orvex/cred.h>
#include <orvex/fs.h>
#include "../../tests/ktest/user_program.h"
#include "../../fs/sysfs/sysfs_ktest.h"
#include "module_ktest.h"
#include <orvex/kobject.h>
#include <orvex/mutex.h>

// C linkage carries no parameter types, so a declaration that drifts from the definition would
// still link; keep the two in step.
extern "C" long module_syscall_load_file(register_frame* regs);

param_attr_group* module_param_files(module* mod);

namespace {

int load(const char* args, int flags = 0, void (*edit)(char*, size_t) = nullptr) {
    return ktest_module_load(ktest_mod_image, ktest_mod_image_end, args, flags, edit);
}

// Reads the record just before the next sequence number, which is the last one stored. Anything
// printed between the event and this call hides the expected text, so callers check straight after
// the step that logs it. The static buffer keeps a full record off the stack, and makes the helper
// unfit for concurrent use.
bool newest_record_is(const char* text) {
    static char buf[PRINTKRB_RECORD_MAX + 1];
    printk_info info;
    // The size given is one less than the buffer's, leaving room for the terminator when a record
    // fills PRINTKRB_RECORD_MAX.
    ring_record r = {&info, buf, PRINTKRB_RECORD_MAX};
    if (!ring_read_record(prb, ring_next_seq(prb) - 1, &r)) return false;
    buf[info.text_len] = 0;
    return !strcmp(buf, text);
}

// Overwrites one character in place, so the image keeps its length and its offsets: a version
// starting "7.2.3" becomes "6.2.3".
void break_vermagic(char* img, size_t len) {
    // Written as i + 9 < len rather than i < len - 9, which would wrap for images shorter than
    // nine bytes. It also keeps img[i + 9] inside the image.
    for (size_t i = 0; i + 9 < len; i++)
        if (!memcmp(img + i, "vermagic=", 9)) img[i + 9] = '6';
}

}  // namespace

KTEST(module, load_reference_and_unload) {
    KT_ASSERT(load("value=5") == 0);
    module* mod = module_find_by_name("ktest_mod");
    KT_ASSERT(mod);
    KT_CHECK_EQ(mod->state, MODULE_STATE_LIVE);
    // An idle live module counts 1, not 0. The counts shown to users are one lower: with refcnt at
    // 2 the module list below prints 1, and the sysfs refcnt file of an idle module reads 0.
    KT_CHECK_EQ(mod->refcnt, 1);
    KT_CHECK_STREQ(mod->version, "1.0");
    KT_CHECK(mod->taints & (1ul << TAINT_OOT_MODULE));
    // The exported symbol resolves and runs with the parameter's value.
    auto answer = (int (*)(int))__symbol_get("ktest_mod_answer");
    KT_ASSERT(answer);
    // The symbol lookup took a reference on the owning module, which stays until __symbol_put.
    KT_CHECK_EQ(mod->refcnt, 2);
    // The function adds the parameter to its argument: 1 + 5 = 6 here, and 1 + 9 = 10 once the
    // store below has set 9.
    KT_CHECK_EQ(answer(1), 6);
    // The parameter's file shows and sets it.
    param_attr_group* files = module_param_files(mod);
    KT_ASSERT(param_attr_group_count(files) == 1);
    static char buf[64];
    // Show returns the length written, the digit and its newline; store returns the number of
    // bytes it took.
    KT_CHECK_EQ(param_attr_group_show(files, 0, buf), 2);
    KT_CHECK_STREQ(buf, "5\n");
    KT_CHECK_EQ(param_attr_group_store(files, 0, "9", 1), 1);
    KT_CHECK_EQ(answer(1), 10);
    param_attr_group_store(files, 0, "5", 1);
    unsigned long size, off;
    // An address four bytes into the function makes the lookup find the symbol that contains it,
    // not just one that starts there, and report the distance as off.
    const char* name = module_symbol_at(mod, (unsigned long)answer + 4, &size, &off);
    KT_ASSERT(name);
    KT_CHECK_STREQ(name, "ktest_mod_answer");
    KT_CHECK_EQ(off, 4ul);
    KT_CHECK(module_text_owner((unsigned long)answer) == mod);
    static char sym[KSYM_SYMBOL_LEN];
    snprintf(sym, sizeof(sym), "%pS", (void*)((unsigned long)answer + 4));
    // Compares 23 characters, 16 of name and 7 of "+0x4/0x", and stops before the function's size,
    // which changes with the build.
    KT_CHECK(!strncmp(sym, "ktest_mod_answer+0x4/0x", 23));
    KT_CHECK(strstr(sym, " [ktest_mod]"));
    static char list[256];
    module_list_format(list, sizeof(list), false);
    // The module's size follows the name and varies, so the line is checked by its start and its
    // end.
    KT_CHECK(!strncmp(list, "ktest_mod ", 10));
    KT_CHECK(strstr(list, " 1 - Live 0x00000000 (O)\n"));
    // A second load of the same name is refused.
    KT_CHECK_EQ(load(""), -EEXIST);
    // Held: the unload is refused until the reference goes.
    KT_CHECK_EQ(module_unload("ktest_mod", 0), -EWOULDBLOCK);
    // Takes refcnt from 2 back to 1, which lets the unload through. From here on answer must not
    // be called, as its code goes with the module.
    __symbol_put("ktest_mod_answer");
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
    KT_CHECK(newest_record_is("ktest_mod: unloading"));
    KT_CHECK(!module_find_by_name("ktest_mod"));
    KT_CHECK(!__symbol_get("ktest_mod_answer"));
    KT_CHECK_EQ(module_unload("ktest_mod", 0), -ENOENT);
}

KTEST(module, short_image_and_version_magic) {
    // A 32-bit ELF header is 52 bytes, so 51 is the longest image that is still too short to hold
    // one.
    char small[51] = {};
    KT_CHECK_EQ(module_load_image(small, sizeof(small), "", 0), -ENOEXEC);
    KT_CHECK(newest_record_is("Invalid ELF header len 51"));
    KT_CHECK_EQ(load("", 0, break_vermagic), -ENOEXEC);
    // The message quotes the image's string first and the kernel's second. Both are spelled out
    // here, so a change of kernel version or of the options named in the string has to be made
    // here too.
    KT_CHECK(newest_record_is("ktest_mod: version magic '6.2.3-wii+ preempt mod_unload ' should be "
                              "'7.2.3-wii+ preempt mod_unload '"));
    // Forced: loads and taints with F.
    KT_ASSERT(load("", 0x2, break_vermagic) == 0);
    // A forced load marks the kernel as a whole as well as the module's own taint mask.
    KT_CHECK(taint_test(TAINT_FORCED_MODULE));
    module* mod = module_find_by_name("ktest_mod");
    KT_ASSERT(mod);
    KT_CHECK(mod->taints & (1ul << TAINT_FORCED_MODULE));
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
}

namespace {

// A descriptor of the caller on a file holding the test module.
int module_file_fd(unsigned open_flags) {
    file* f = filp_open("/ktest_mod.ko", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    s64 pos = 0;
    kernel_write(f, ktest_mod_image, (size_t)(ktest_mod_image_end - ktest_mod_image), &pos);
    // The writer is closed before the file is opened again, so the returned descriptor has just
    // the access mode the caller asked for.
    fput(f);
    f = filp_open("/ktest_mod.ko", open_flags, 0);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        // No descriptor refers to the file yet, so its reference is dropped here; after fd_install
        // it belongs to the descriptor table and close_fd releases it.
        fput(f);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Calls the system call's handler directly, with its three arguments in gpr 3 to 5 as a user
// program would pass them: descriptor, parameter string, flags. The string lives in the test's
// user data, which has to stay mapped until the handler returns.
long load_file(int fd, unsigned long flags) {
    ktest_user::data()[0] = 0;  // empty parameter string
    register_frame r = {};
    r.gpr[3] = (unsigned long)fd;
    r.gpr[4] = (unsigned long)ktest_user::map_data_for_kernel();
    r.gpr[5] = flags;
    long err = module_syscall_load_file(&r);
    ktest_user::unmap_data_for_kernel();
    return err;
}

}  // namespace

KTEST(module, load_from_a_file_descriptor) {
    int fd = module_file_fd(O_RDONLY);
    KT_ASSERT(fd >= 0);
    // Flag 8 is refused as invalid and 4 as unsupported. Neither may leave a module behind, or the
    // plain load that follows would return -EEXIST instead of 0.
    KT_CHECK_EQ(load_file(fd, 8), -EINVAL);
    KT_CHECK_EQ(load_file(fd, 4), -EOPNOTSUPP);
    KT_CHECK_EQ(load_file(fd, 0), 0);
    KT_CHECK(module_find_by_name("ktest_mod") != nullptr);
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
    close_fd((unsigned)fd);
    KT_CHECK_EQ(load_file(fd, 0), -EBADF);
    fd = module_file_fd(O_WRONLY);
    KT_ASSERT(fd >= 0);
    // The descriptor is open this time, but for writing, and the loader has to read from it; the
    // error is the same as for a closed one.
    KT_CHECK_EQ(load_file(fd, 0), -EBADF);
    close_fd((unsigned)fd);
}

KTEST(module, addresses_visible_by_setting_and_capability) {
    // The setting is global to the kernel, so it is put back after the loop.
    int saved = kptr_restrict;
    const struct {
        int restrict_level;
        bool visible;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        kptr_restrict = c.restrict_level;
        // The same credentials are used at each level: they are enough at 1, while 2 hides
        // addresses even from them.
        KT_CHECK_EQ(symbol_addresses_visible(current_cred()), c.visible);
    }
    kptr_restrict = saved;
}

KTEST(module, sysfs_objects_found_or_added) {
    KT_ASSERT(ktest_mount_sysfs());
    module_sysfs_object* obj = module_sysfs_find_or_add("ktest_builtin");
    KT_ASSERT(obj);
    KT_CHECK(module_sysfs_find_or_add("ktest_builtin") == obj);
    path p;
    KT_CHECK_EQ(kern_path("/sys/module/ktest_builtin", PW_FOLLOW, &p), 0);
    path_put(&p);
    // The kobject leads the record.
    kobject* k = (kobject*)obj;
    // Deleting takes the directory out of sysfs and the put drops the reference, so the path
    // lookup below must fail.
    kobject_del(k);
    kobject_put(k);
    KT_CHECK(kern_path("/sys/module/ktest_builtin", PW_FOLLOW, &p) != 0);
}

// Every built-in parameter that has a mode is a file of its module's
// "parameters" directory, named without the module prefix; names without
// a dot are under "kernel".
KTEST(module, builtin_parameters_in_their_module_directories) {
    KT_ASSERT(ktest_mount_sysfs());
    unsigned checked = 0;
    for (const param_entry* kp = __start___param; kp < __stop___param; kp++) {
        // A parameter with mode 0 has no file to look for.
        if (!kp->perm) continue;
        char where[160];
        // The dot splits the name: for "foo.bar", dot - kp->name is 3, so "%.*s" prints "foo" and
        // the path is /sys/module/foo/parameters/bar.
        const char* dot = strchr(kp->name, '.');
        if (dot)
            snprintf(where, sizeof(where), "/sys/module/%.*s/parameters/%s", (int)(dot - kp->name), kp->name, dot + 1);
        else
            snprintf(where, sizeof(where), "/sys/module/kernel/parameters/%s", kp->name);
        path p;
        int err = kern_path(where, PW_FOLLOW, &p);
        KT_CHECK_EQ(err, 0);
        if (err) ktest_diag("missing %s\n", where);
        else path_put(&p);
        checked++;
    }
    // Keeps the test from passing without having looked at anything, should the parameter table be
    // empty.
    KT_CHECK(checked > 10);
    path p;
    KT_ASSERT(kern_path("/sys/module/kernel/parameters/initcall_debug", PW_FOLLOW, &p) == 0);
    path_put(&p);
}

KTEST(module, parameter_lock_is_a_mutex_per_owner) {
    // Sets through the lock may sleep: the built-in lock is a mutex, and a
    // module's own is separate from it.
    kernel_param_lock(nullptr);
    KT_CHECK(mutex_is_locked(&builtin_param_mutex));
    static module m = {};
    // Taken while the built-in lock is still held: were both owners to share one mutex, this call
    // would never return.
    kernel_param_lock(&m);
    KT_CHECK(mutex_is_locked(&m.param_lock));
    kernel_param_unlock(&m);
    kernel_param_unlock(nullptr);
    KT_CHECK(!mutex_is_locked(&builtin_param_mutex));
}

KTEST(module, text_read_only_and_executable_once_laid_out) {
    KT_ASSERT(load("") == 0);
    module* mod = module_find_by_name("ktest_mod");
    KT_ASSERT(mod);
    KT_CHECK_EQ(mod->mem[MOD_TEXT].is_rox, 1);
    pte_t* pte = kernel_pte_lookup((unsigned long)mod->mem[MOD_TEXT].base);
    KT_ASSERT(pte);
    // Text must be executable and not writable, while the data page checked next must stay
    // writable.
    KT_CHECK(!(*pte & _PAGE_RW) && (*pte & _PAGE_EXEC));
    pte = kernel_pte_lookup((unsigned long)mod->mem[MOD_DATA].base);
    KT_ASSERT(pte);
    KT_CHECK(*pte & _PAGE_RW);
    auto answer = (int (*)(int))__symbol_get("ktest_mod_answer");
    KT_ASSERT(answer);
    // Runs the code from its protected pages. No parameter was given, so the module's default
    // applies: 1 + 7 = 8.
    KT_CHECK_EQ(answer(1), 8);
    __symbol_put("ktest_mod_answer");
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
}

// /sys/module/<name> of a loaded module: its state, sizes, taint and use
// count, a file per section with its address, and the holders directory;
// all gone with the module.
KTEST(module, sysfs_files_show_the_module) {
    KT_ASSERT(ktest_mount_sysfs());
    KT_ASSERT(load("") == 0);
    module* mod = module_find_by_name("ktest_mod");
    KT_ASSERT(mod);
    static char buf[128];
    const struct {
        const char* file;
        const char* text;
    } shows[] = {
        {"/sys/module/ktest_mod/initstate", "live\n"},
        {"/sys/module/ktest_mod/version", "1.0\n"},
        {"/sys/module/ktest_mod/taint", "O\n"},
        {"/sys/module/ktest_mod/refcnt", "0\n"},
    };
    for (const auto& c : shows) {
        KT_CHECK(ktest_sysfs_read(c.file, buf, sizeof(buf)) > 0);
        KT_CHECK_STREQ(buf, c.text);
    }
    static char want[32];
    // The coresize file reports the size of the text region alone, so the expected value is built
    // from the loaded module.
    snprintf(want, sizeof(want), "%u\n", mod->mem[MOD_TEXT].size);
    KT_CHECK(ktest_sysfs_read("/sys/module/ktest_mod/coresize", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, want);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/module/ktest_mod/srcversion", buf, sizeof(buf)), (long)-ENOENT);
    // The text section's address (or a null one when addresses are hidden).
    KT_CHECK_EQ(ktest_sysfs_read("/sys/module/ktest_mod/sections/.text", buf, sizeof(buf)), 11l);
    KT_CHECK(!strncmp(buf, "0x", 2) && buf[10] == '\n');
    unsigned long shown = simple_strtoul(buf, nullptr, 16);
    KT_CHECK(shown == 0 || module_text_owner(shown) == mod);
    path p;
    KT_CHECK_EQ(kern_path("/sys/module/ktest_mod/holders", PW_FOLLOW, &p), 0);
    path_put(&p);
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
    KT_CHECK(kern_path("/sys/module/ktest_mod", PW_FOLLOW, &p) != 0);
}

// A module that uses another's symbol is listed among its holders, keeps
// it from unloading, and leaves the list when it goes.
KTEST(module, user_module_holds_the_one_it_uses) {
    KT_ASSERT(ktest_mount_sysfs());
    KT_ASSERT(load("") == 0);
    // Loaded second because its use of the other module's symbol can be resolved just while that
    // module is present.
    KT_ASSERT(ktest_module_load(ktest_mod_user_image, ktest_mod_user_image_end) == 0);
    static char link[128];
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktest_mod/holders/ktest_mod_user", link, sizeof(link)) > 0);
    KT_CHECK(strstr(link, "ktest_mod_user") != nullptr);
    static char buf[128];
    KT_CHECK(ktest_sysfs_read("/sys/module/ktest_mod/refcnt", buf, sizeof(buf)) > 0);
    KT_CHECK_STREQ(buf, "1\n");
    KT_CHECK_EQ(module_unload("ktest_mod", 0), -EWOULDBLOCK);
    // The user goes first: its unload gives back the reference on ktest_mod and removes the
    // holders link, after which ktest_mod can go.
    KT_CHECK_EQ(module_unload("ktest_mod_user", 0), 0);
    KT_CHECK(ktest_sysfs_readlink("/sys/module/ktest_mod/holders/ktest_mod_user", link, sizeof(link)) < 0);
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
}
