// Credentials, capabilities, user namespaces, identity and limit calls,
// and signal sending, checked in the booted kernel.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/key.h>
#include <orvex/ktest.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/regset.h>
#include <orvex/slab.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>

#include "../tests/ktest/user_program.h"
#include "../fs/sysfs/sysfs_ktest.h"
#include <orvex/kernel_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
long sys_setuid(u32);
// The ids are u32, so a -1 passed by a case arrives as 4294967295, the value that asks the call to
// leave that id as it is.
long sys_setreuid(u32, u32);
long sys_set_uid_triple(u32, u32, u32);
long sys_set_fs_uid(u32);
long sys_personality(unsigned int);
long sys_process_control(int, unsigned long, unsigned long, unsigned long, unsigned long);
}

// Runs the current task with credentials edited by `edit`, then goes back
// to the boot credentials.
template <typename F> static void as_user(F edit) {
    // The edit works on a private copy before it is installed, so the task never runs with
    // half-changed ids. Installing hands the copy's reference over to the task; nothing is
    // released here.
    cred* c = prepare_creds();
    edit(c);
    cred_install_new(c);
}
// init_cred is not freshly prepared, so a reference is taken first for the install to consume.
// Without it, each return to root would drop a count that somebody else holds.
static void back_to_root() {
    get_cred(&init_cred);
    cred_install_new(&init_cred);
}

// Sets the fields directly, outside the set-id rules, so the capability sets have to be emptied by
// hand or the task would keep root's powers under a plain uid. The bounding set is left as it was,
// and the exec case further down depends on that.
static void make_unprivileged(cred* c, kuid_t r, kuid_t e, kuid_t s) {
    c->uid = r;
    c->euid = c->fsuid = e;
    c->suid = s;
    c->gid = c->egid = c->sgid = c->fsgid = 100;
    c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = 0;
}

KTEST(userns, initial_identity_map) {
    // 4294967294 is the highest id that can be mapped and comes back unchanged. The next number is
    // the invalid id itself and never names a user.
    KT_CHECK_EQ(make_kuid(&init_user_ns, 4294967294u), 4294967294u);
    KT_CHECK_EQ(make_kuid(&init_user_ns, 4294967295u), INVALID_UID);
    KT_CHECK_EQ(from_kgid_munged(&init_user_ns, 7), 7u);
}

// A fresh child of the initial namespace, owned by `c`'s euid.
static user_namespace* child_ns(cred** c) {
    *c = prepare_creds();
    // On success the caller owns the credentials and ends with cred_discard_new. The namespace
    // pointer is borrowed from them, so it must not be used after the discard.
    if (!*c) return nullptr;
    int err = user_ns_create(*c);
    if (err) ktest_diag("user_ns_create: %d", err);
    if (err) return nullptr;
    return (*c)->user_ns;
}

// Each text is written to the user id map of a new namespace, since a map that has been set cannot
// serve the next case.
KTEST(userns, map_writes) {
    // A positive result is the length of the whole text, blanks and newline included: "0 1000 1\n"
    // gives 9 and the padded last text 11. A negative one is the error for a text that must be
    // refused as a whole.
    static const struct {
        const char* text;
        long result;
    } cases[] = {
        {"0 1000 1\n", 9},
        {"0 0 1\n0 1 1\n", -EINVAL},  // inside ranges overlap
        {"0 0 0\n", -EINVAL},
        {"4294967295 0 1\n", -EINVAL},
        {"0 0", -EINVAL},
        {"0 0 1 x\n", -EINVAL},
        {"", -EINVAL},
        {"  5   7 3  ", 11},
    };
    for (auto& k : cases) {
        cred* c;
        user_namespace* ns = child_ns(&c);
        KT_ASSERT(ns);
        long long pos = 0;
        KT_CHECK_EQ(id_map_write_text(&init_cred, ns, 0, k.text, strlen(k.text), &pos), k.result);
        if (k.result > 0) {
            // The offset goes back to zero so that the refusal comes from the map being set
            // already, and not from a write that starts in the middle.
            pos = 0;
            KT_CHECK_EQ(id_map_write_text(&init_cred, ns, 0, k.text, strlen(k.text), &pos), (long)-EPERM);
        }
        cred_discard_new(c);
    }
    cred* c;
    user_namespace* ns = child_ns(&c);
    KT_ASSERT(ns);
    KT_CHECK_EQ(from_kuid_munged(ns, 0), 65534u);  // never written: maps nothing
    long long pos = 0;
    const char* t = "0 1000 1\n";
    KT_CHECK_EQ(id_map_write_text(&init_cred, ns, 0, t, strlen(t), &pos), 9l);
    // "0 1000 1" covers one id: 0 inside is 1000 outside, and the reverse lookup leads back.
    // Inside id 1 lies just past the range and has no counterpart.
    KT_CHECK_EQ(make_kuid(ns, 0), 1000u);
    KT_CHECK_EQ(from_kuid(ns, 1000), 0u);
    KT_CHECK_EQ(make_kuid(ns, 1), INVALID_UID);
    cred_discard_new(c);
}

// The new namespace's limits are its creator's soft limits (locked
// memory in pages, the unit it is counted in; unlimited as the largest
// count); root of the initial namespace counts no processes.
KTEST(userns, creator_soft_limits_bound_the_namespace) {
    // The soft and bound columns of the table below follow this order, as do the four checks at
    // the end of the loop.
    static const int resources[] = {RLIMIT_NPROC, RLIMIT_MSGQUEUE, RLIMIT_SIGPENDING, RLIMIT_MEMLOCK};
    rlimit saved[4];
    for (int i = 0; i < 4; i++) saved[i] = current->signal->rlim[resources[i]];
    // In the first row 3 * 4096 + 100 bytes of locked memory become 3 whole pages, and root's
    // process limit of 7 is ignored. In the second row ~0u becomes 0x7fffffff for locked memory
    // too: dividing it by 4096 would give 1048575, so unlimited must be recognised before the
    // conversion to pages.
    static const struct {
        bool root;
        u32 soft[4];
        long bound[4];
    } cases[] = {
        {true, {7, 8192, 9, 3 * 4096 + 100}, {0x7fffffff, 8192, 9, 3}},
        {false, {7, ~0u, 0x80000000u, ~0u}, {7, 0x7fffffff, 0x7fffffff, 0x7fffffff}},
    };
    for (auto& k : cases) {
        // The switch comes before child_ns because it is the creator's identity that decides
        // whether the process limit counts.
        if (!k.root) as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
        for (int i = 0; i < 4; i++) current->signal->rlim[resources[i]].rlim_cur = k.soft[i];
        cred* c;
        user_namespace* ns = child_ns(&c);
        // These are the limits of the running task itself, so they are put back right after the
        // creation and before anything is checked. A failed check then leaves neither small limits
        // nor a plain user behind for later cases.
        for (int i = 0; i < 4; i++) current->signal->rlim[resources[i]] = saved[i];
        if (!k.root) back_to_root();
        KT_ASSERT(ns);
        KT_CHECK_EQ(ns->rlimit_max[UCOUNT_RLIMIT_NPROC], k.bound[0]);
        KT_CHECK_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE], k.bound[1]);
        KT_CHECK_EQ(ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING], k.bound[2]);
        KT_CHECK_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK], k.bound[3]);
        cred_discard_new(c);
    }
}

// Credentials that carry the authority to build a requested key leave it
// behind when they move into a new namespace.
KTEST(userns, new_namespace_drops_key_request_authority) {
    // The count is followed through three holders: the allocation, the prepared credentials and
    // the namespace creation that must let go of the second.
    const cred* cur = current_cred();
    key_record* k = key_alloc_record(&key_type_user, "ktest-userns-auth", cur->fsuid, cur->fsgid, cur, KEY_POS_ALL,
                                     KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    KT_ASSERT(!IS_ERR(k));
    cred* c = prepare_creds();
    KT_ASSERT(c);
    // key_get gives the credentials a reference of their own, and `before` is read with it
    // included. The creation has to clear the pointer and drop that one reference, hence before -
    // 1.
    c->request_key_auth = key_get(k);
    unsigned before = refcount_read(&k->usage);
    KT_CHECK_EQ(user_ns_create(c), 0);
    KT_CHECK(c->request_key_auth == nullptr);
    KT_CHECK_EQ(refcount_read(&k->usage), before - 1);
    cred_discard_new(c);
    // Drops the reference from the allocation, which kept the key alive while its count was being
    // read.
    key_put(k);
}

KTEST(userns, many_extents_sorted) {
    // The longest line, "3410 3415 1\n", has 12 bytes, so 341 lines fit. Lines with smaller
    // numbers are shorter, which leaves room for the terminator snprintf adds.
    static char text[341 * 12];
    // 340 extents are the most a map takes and 341 are refused. The short run of 6 is there to
    // look at the stored order.
    static const int line_counts[] = {340, 341, 6};
    for (int lines : line_counts) {
        cred* c;
        user_namespace* ns = child_ns(&c);
        KT_ASSERT(ns);
        size_t len = 0;
        for (int i = 0; i < lines; i++) {
            // With 6 lines this writes 60, 50 and so on down to 10, each mapped to the number plus
            // 5.
            int in = (lines - i) * 10;  // written in descending order
            len += snprintf(text + len, sizeof(text) - len, "%d %d 1\n", in, in + 5);
        }
        long long pos = 0;
        // The 1 selects the group id map, which is why the lookup below goes through make_kgid;
        // map_writes passes 0 for the user id map.
        long r = id_map_write_text(&init_cred, ns, 1, text, len, &pos);
        KT_CHECK_EQ(r, lines == 341 ? (long)-EINVAL : (long)len);
        if (lines == 6) {
            char line[40];
            KT_CHECK(id_map_show_line(ns, 1, &init_cred, 0, line, sizeof(line)));
            KT_CHECK_STREQ(line, "        10         15          1\n");
            KT_CHECK_EQ(make_kgid(ns, 40), 45u);
            KT_CHECK(!id_map_show_line(ns, 1, &init_cred, 6, line, sizeof(line)));
        }
        cred_discard_new(c);
    }
}

// The file takes one word, with blanks after it allowed: "deny  \n" passes at 7 bytes, while a
// letter after the word or a text of 8 bytes is refused.
KTEST(userns, setgroups_file) {
    cred* c;
    user_namespace* ns = child_ns(&c);
    KT_ASSERT(ns);
    long long pos = 0;
    KT_CHECK_EQ(setgroups_write_text(ns, "denyx", 5, &pos), (long)-EINVAL);
    KT_CHECK_EQ(setgroups_write_text(ns, "allow\n\n\n", 8, &pos), (long)-EINVAL);
    KT_CHECK_EQ(setgroups_write_text(ns, "deny  \n", 7, &pos), 7l);
    pos = 0;
    // Once "deny" is stored, "allow" is refused, so the namespace cannot go back. The show below
    // confirms that the refused write changed nothing.
    KT_CHECK_EQ(setgroups_write_text(ns, "allow", 5, &pos), (long)-EPERM);
    KT_CHECK_STREQ(setgroups_show(ns), "deny\n");
    cred_discard_new(c);
}

// Authority over a child namespace comes from owning it: its creator's euid, seen from the parent,
// passes for any capability tested there without holding it.
KTEST(caps, creator_holds_caps_in_child) {
    cred* c = prepare_creds();
    make_unprivileged(c, 1000, 1000, 1000);
    KT_ASSERT(user_ns_create(c) == 0);
    user_namespace* child = c->user_ns;
    // The creator's view from the parent: an empty effective set there.
    cred parent_view = *c;
    // The copy borrows every pointer from c without taking references, so it is never released and
    // must not be used after c is discarded. With the effective set emptied, a pass can come only
    // from ownership.
    parent_view.user_ns = &init_user_ns;
    parent_view.cap_effective = 0;
    KT_CHECK_EQ(cap_check_in_namespace(&parent_view, child, CAP_SYS_ADMIN, 0), 0);
    KT_CHECK_EQ(cap_check_in_namespace(&parent_view, &init_user_ns, CAP_SYS_ADMIN, 0), -EPERM);
    // The namespace belongs to euid 1000. With 1001 the same check fails, which shows that the
    // pass above did not come from the parent namespace alone.
    parent_view.euid = 1001;
    KT_CHECK_EQ(cap_check_in_namespace(&parent_view, child, CAP_SYS_ADMIN, 0), -EPERM);
    cred_discard_new(c);
}

KTEST(caps, capable_marks_superpriv) {
    // An earlier case may have set the flag, so it is cleared first. Task statistics report this
    // same flag as ASU.
    current->process_flags &= ~PF_SUPERPRIV;
    KT_CHECK(capable(CAP_SYS_ADMIN));
    KT_CHECK(current->process_flags & PF_SUPERPRIV);
}

KTEST(creds, setuid_rules) {
    // Without privilege setuid accepts the real or the saved uid. 2000 is the saved one, so euid
    // and fsuid move to it while the real uid stays 1000; 3000 matches neither and is refused.
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 2000); });
    KT_CHECK_EQ(sys_setuid(2000), 0l);
    KT_CHECK_EQ(current_cred()->euid, 2000u);
    KT_CHECK_EQ(current_cred()->fsuid, 2000u);
    KT_CHECK_EQ(current_cred()->uid, 1000u);
    KT_CHECK_EQ(current_cred()->suid, 2000u);
    KT_CHECK_EQ(sys_setuid(3000), (long)-EPERM);
    back_to_root();

    // Real 5, effective 7 and saved 9 are all different, so each check below shows which of them
    // moved.
    as_user([](cred* c) { make_unprivileged(c, 5, 7, 9); });
    KT_CHECK_EQ(sys_setreuid(-1, 5), 0l);
    KT_CHECK_EQ(current_cred()->euid, 5u);
    KT_CHECK_EQ(current_cred()->suid, 9u);  // effective set to the real uid
    // Three times "leave as is" must succeed without installing new credentials. Comparing the
    // pointers shows that, where equal ids would not.
    const cred* before = current_cred();
    KT_CHECK_EQ(sys_set_uid_triple(-1, -1, -1), 0l);
    KT_CHECK(current_cred() == before);
    // This call has no error return: it gives the previous fsuid whether it worked or not. The
    // change has to be read back to learn that 4444, which is none of the task's ids, was refused.
    KT_CHECK_EQ(sys_set_fs_uid(4444), 5l);  // refused, old value still returned
    KT_CHECK_EQ(current_cred()->fsuid, 5u);
    back_to_root();

    // Leaving uid 0 in the real, effective and saved ids together also empties the effective
    // capabilities, so root has to be reinstalled before the next case.
    KT_CHECK_EQ(sys_setuid(33), 0l);  // privileged: real and saved too
    KT_CHECK_EQ(current_cred()->uid, 33u);
    KT_CHECK_EQ(current_cred()->suid, 33u);
    KT_CHECK_EQ(current_cred()->cap_effective, 0ull);
    back_to_root();
}

KTEST(creds, uname_records) {
    // u is the address handed to the calls and k is the kernel's view of the same memory: the
    // calls write through u and the checks read through k.
    char* u = (char*)ktest_user::map_data_for_kernel();
    char* k = (char*)ktest_user::data();
    KT_CHECK_EQ(user_call(sys_uname, (new_utsname*)u), 0l);
    KT_CHECK_STREQ(k, "Orvex");
    // The fields are 65 bytes each, so they start at 0, 65, 130, 195 and 260.
    KT_CHECK_STREQ(k + 65, "(none)");
    KT_CHECK_STREQ(k + 130, "7.2.3-wii+");
    KT_CHECK_STREQ(k + 195, "#8 PREEMPT Mon Oct 12 16:14:11 CDT 2026");
    KT_CHECK_STREQ(k + 260, "ppc");
    // Returns the previous personality, kept for the restore. This setting changes just the
    // release that uname reports.
    unsigned old = sys_personality(0x20000);
    KT_CHECK_EQ(user_call(sys_uname, (new_utsname*)u), 0l);
    KT_CHECK_STREQ(k + 130, "2.6.62-wii+");
    KT_CHECK_EQ(user_call(sys_uname_oldest, u), 0l);
    // The oldest record has 9-byte fields, which puts the release at 2 * 9 = 18 and cuts it to 8
    // characters and a terminator.
    KT_CHECK_STREQ(k + 18, "2.6.62-w");
    sys_personality(old);
    // An argument of all ones reads the personality without changing it. That the release below is
    // the normal one again shows the query stored nothing.
    KT_CHECK_EQ((unsigned long)sys_personality(0xffffffffu), (unsigned long)old);
    KT_CHECK_EQ(user_call(sys_uname_oldest, u), 0l);
    KT_CHECK_STREQ(k + 18, "7.2.3-wi");
    // The buffer holds 70 filled bytes, so 65 readable bytes are there and the refusal is about
    // length: a 65-byte field has room for 64 characters and the terminator.
    memset(k, 'x', 70);
    KT_CHECK_EQ(user_call(sys_set_host_name, u, 65), (long)-EINVAL);
    ktest_user::unmap_data_for_kernel();
}

KTEST(creds, limits_and_prctl) {
    rlimit* u = (rlimit*)ktest_user::map_data_for_kernel();
    rlimit* k = (rlimit*)ktest_user::data();
    // The limit belongs to the whole process and outlasts the change of credentials, so it is
    // saved here and written straight back after the unprivileged part.
    rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
    *k = {10, 5};
    // The pair is soft, then hard: soft 10 above hard 5 is malformed and is refused whoever asks.
    KT_CHECK_EQ(user_call(sys_setrlimit, RLIMIT_NOFILE, u), (long)-EINVAL);
    *k = {10, 2000000};
    // Even root cannot raise this hard limit to 2000000, so the error is about permission and not
    // about the form of the pair.
    KT_CHECK_EQ(user_call(sys_setrlimit, RLIMIT_NOFILE, u), (long)-EPERM);
    *k = {100, 200};
    KT_CHECK_EQ(user_call(sys_setrlimit, RLIMIT_NOFILE, u), 0l);
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    *k = {100, 300};
    // Here the hard limit stands at 200. Going to 300 needs privilege; going down to 150 in the
    // next step does not.
    KT_CHECK_EQ(user_call(sys_setrlimit, RLIMIT_NOFILE, u), (long)-EPERM);
    *k = {50, 150};
    KT_CHECK_EQ(user_call(sys_setrlimit, RLIMIT_NOFILE, u), 0l);  // lowering always works
    back_to_root();
    current->signal->rlim[RLIMIT_NOFILE] = saved;
    KT_CHECK_EQ(user_call(sys_getrlimit_old, RLIMIT_CPU, u), 0l);
    // The old call reports in a signed range, so an unlimited 0xffffffff reads as 0x7fffffff.
    KT_CHECK_EQ(k->rlim_cur, 0x7fffffffu);

    KT_CHECK_EQ(sys_process_control(1, 65, 0, 0, 0), (long)-EINVAL);
    // The case renames the running task, so all 16 bytes of the name are saved and later copied
    // back directly.
    char comm[16];
    memcpy(comm, current->comm, 16);
    strcpy((char*)k, "abcdefghijklmnopqrst");
    KT_CHECK_EQ(sys_process_control(15, (unsigned long)u, 0, 0, 0), 0l);
    // Filled with non-zero bytes so that the terminator must come from the call. Of the 20 letters
    // stored above, 15 and the terminator fit into the name.
    memset(k, 0xff, 16);
    KT_CHECK_EQ(sys_process_control(16, (unsigned long)u, 0, 0, 0), 0l);
    KT_CHECK_STREQ((char*)k, "abcdefghijklmno");
    memcpy(current->comm, comm, 16);
    KT_CHECK_EQ(sys_process_control(38, 2, 0, 0, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_process_control(79, 0, 0, 0, 0), -524l);
    KT_CHECK_EQ(sys_process_control(30, 0, 0, 0, 0), 50000l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(creds, groups) {
    u32* u = (u32*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    // Stored out of order on purpose: the read below goes into the same buffer and has to come
    // back as 10, 20, 30.
    k[0] = 30;
    k[1] = 10;
    k[2] = 20;
    KT_CHECK_EQ(user_call(sys_setgroups, 3, u), 0l);
    // A size of 0 asks for the count alone, so no buffer is needed. A size of 2 is too small for
    // three groups and is an error, not a shortened list.
    KT_CHECK_EQ(user_call(sys_getgroups, 0, nullptr), 3l);
    KT_CHECK_EQ(user_call(sys_getgroups, 2, u), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_getgroups, 3, u), 3l);
    KT_CHECK(k[0] == 10 && k[1] == 20 && k[2] == 30);
    const cred* c = current_cred();
    KT_CHECK(group_list_search(c->group_info, 10) && group_list_search(c->group_info, 30));
    KT_CHECK(!group_list_search(c->group_info, 15));
    // 65536 groups are the most a task can have, and the count is refused before the three entries
    // in the buffer matter.
    KT_CHECK_EQ(user_call(sys_setgroups, 65537, u), (long)-EINVAL);
    // setgroups installed new credentials on the running task; the boot credentials bring back its
    // earlier groups.
    back_to_root();
    ktest_user::unmap_data_for_kernel();
}

// A second process for the signal cases: its own signal state, pid and
// credentials.
struct fake_proc {
    // The task and its shared state sit in one object and point at each other, so it must not be
    // moved or copied once fake_proc_init has linked it. The task is never started, so signals
    // stay where they were put.
    task_struct t;
    process_signal_state sig;
    signal_handler_table sh;
};

// Takes no reference on the credentials: the caller keeps them until after fake_proc_done. The
// object is cleared first, so a static one can be set up again.
static void fake_proc_init(fake_proc* f, const cred* c) {
    memset(f, 0, sizeof(*f));
    f->t.real_cred = f->t.cred = c;
    // A zeroed list head is not an empty list, since its links have to point at itself. Each list
    // that the sending or flushing code walks is set up by hand here and below.
    INIT_LIST_HEAD(&f->t.pending.list);
    f->t.signal = &f->sig;
    f->t.sighand = &f->sh;
    f->t.group_leader = &f->t;
    f->t.exit_signal = SIGCHLD;
    INIT_LIST_HEAD(&f->sig.thread_head);
    list_add_tail(&f->t.thread_node, &f->sig.thread_head);
    INIT_LIST_HEAD(&f->sig.shared_pending.list);
    INIT_LIST_HEAD(&f->sig.multiprocess);
    INIT_LIST_HEAD(&f->sig.ignored_posix_timers);
    INIT_LIST_HEAD(&f->sig.posix_timers);
    f->sig.nr_threads = 1;
    // With a limit of zero left by the memset, queued records could be refused for lack of quota,
    // and the counts in the cases would be wrong.
    f->sig.rlim[RLIMIT_SIGPENDING] = {1000, 1000};
    f->t.thread_pid = pid_alloc(&init_pid_ns, nullptr, 0);
    // On failure nothing has been linked and thread_pid holds the error. The caller has to test it
    // before using the number or calling fake_proc_done.
    if (IS_ERR(f->t.thread_pid)) {
        ktest_diag("pid_alloc: %ld", PTR_ERR(f->t.thread_pid));
        return;
    }
    // The remaining pid types take their pid from the signal state, so the process is its own
    // group and session leader under one number.
    for (int type = 1; type < PIDTYPE_MAX; type++) f->sig.pids[type] = f->t.thread_pid;
    pid_attach(&f->t, PIDTYPE_PID);
    // Joining the list of all tasks lets a broadcast kill(-1) find this process.
    list_add_tail(&f->t.tasks, &init_task.tasks);
}

static void fake_proc_done(fake_proc* f) {
    // Unlinked from the task list first, so no walk meets a process that is being taken apart. The
    // queued records go next and the pid last.
    list_del_init(&f->t.tasks);
    signal_queue_flush(&f->t.pending);
    signal_queue_flush(&f->sig.shared_pending);
    // pid_detach notes here which pids have lost their last user, and these are freed in a second
    // step. The array starts empty because not all entries get filled.
    pid* freed[PIDTYPE_MAX] = {};
    pid_detach(freed, &f->t, PIDTYPE_PID);
    pid_free_list(freed);
}

// Counts records, not signals: a signal can be pending as a bit in the set without a record in the
// list.
static int queued_records(signal_pending_queue* q) {
    int n = 0;
    queued_signal* e;
    list_for_each_entry(e, &q->list, list) n++;
    return n;
}

KTEST(signals, global_init_drops_kernel_only) {
    // The test cases run in init, the first process of the initial
    // namespace: SIGKILL and SIGSTOP never reach it.
    KT_ASSERT(task_tgid_nr_ns(current, &init_pid_ns) == 1);
    static const int kernel_only[] = {SIGKILL, SIGSTOP};
    for (int sig : kernel_only) {
        // The send reports success even though the signal is dropped, so the pending set is what
        // has to be looked at.
        KT_CHECK_EQ(send_sig(sig, current, 1), 0);
        KT_CHECK(!sigismember(&current->pending.signal, sig));
    }
    KT_CHECK(!(current->signal->flags & SIGNAL_GROUP_EXIT));
}

KTEST(signals, kill_permission_and_queueing) {
    // Static because the object is linked into kernel-wide lists and holds complete task and
    // signal state, which is much to place on a kernel stack.
    static fake_proc f;
    cred* other = prepare_creds();
    make_unprivileged(other, 2000, 2000, 2000);
    fake_proc_init(&f, other);
    KT_ASSERT(!IS_ERR(f.t.thread_pid));
    int target = pid_nr(f.t.thread_pid);
    // Pid 1 is the running task itself, and the sends below must not hit it.
    KT_CHECK(target > 1);

    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    // Signal 0 delivers nothing but goes through the same permission check, so uid 1000 is refused
    // for a process of uid 2000 here as well.
    KT_CHECK_EQ(sys_kill(target, 0), (long)-EPERM);
    KT_CHECK_EQ(sys_kill(target, SIGTERM), (long)-EPERM);
    // Every process refuses: the failure is reported.
    KT_CHECK_EQ(sys_kill(-1, SIGTERM), (long)-EPERM);
    back_to_root();

    KT_CHECK_EQ(sys_kill(30000, 0), (long)-ESRCH);
    KT_CHECK_EQ(sys_kill(target, 65), (long)-EINVAL);
    // Blocked signals stay pending, so they can be counted after being sent.
    sigaddset(&f.t.blocked, SIGTERM);
    sigaddset(&f.t.blocked, 40);
    // Two rounds show the difference between the kinds: a second standard signal merges with the
    // one pending, while each real-time signal gets a record of its own.
    for (int i = 0; i < 2; i++) {
        KT_CHECK_EQ(sys_kill(target, SIGTERM), 0l);
        KT_CHECK_EQ(sys_kill(target, 40), 0l);
    }
    KT_CHECK(sigismember(&f.sig.shared_pending.signal, SIGTERM));
    KT_CHECK_EQ(queued_records(&f.sig.shared_pending), 3);  // one SIGTERM, two of 40
    queued_signal* first = list_first_entry(&f.sig.shared_pending.list, queued_signal, list);
    KT_CHECK_EQ(first->info.si_code, SI_USER);
    KT_CHECK_EQ(first->info.kill.pid, task_tgid_vnr(current));

    // A stop signal flushes a pending SIGCONT.
    sigaddset(&f.t.blocked, SIGCONT);
    KT_CHECK_EQ(sys_kill(target, SIGCONT), 0l);
    KT_CHECK(sigismember(&f.sig.shared_pending.signal, SIGCONT));
    // The stop signal is blocked as well; the flush of SIGCONT must happen on sending it, not on
    // delivery.
    sigaddset(&f.t.blocked, SIGTSTP);
    KT_CHECK_EQ(sys_kill(target, SIGTSTP), 0l);
    KT_CHECK(!sigismember(&f.sig.shared_pending.signal, SIGCONT));

    // SIGKILL is never queued as a record and ends the group.
    KT_CHECK_EQ(sys_kill(target, SIGKILL), 0l);
    KT_CHECK(sigismember(&f.t.pending.signal, SIGKILL));
    KT_CHECK(f.sig.flags & SIGNAL_GROUP_EXIT);
    // The group-wide kill was turned into a SIGKILL bit in the thread's own pending set, and the
    // thread is marked so that it would notice.
    KT_CHECK(f.t.flags & TIF_SIGPENDING);

    // The process is taken down before the credentials it borrowed are released.
    fake_proc_done(&f);
    cred_put(other);
}

// The layout depends on signal and code together: code 3 means a bounds fault for SIGSEGV but a
// poll record for SIGUSR1. Code 9 is outside the poll codes and falls back to the kill layout.
KTEST(signals, siginfo_layouts) {
    KT_CHECK_EQ(siginfo_layout_of(SIGCHLD, 1), (int)SIL_CHLD);
    KT_CHECK_EQ(siginfo_layout_of(SIGSEGV, 3), (int)SIL_FAULT_BNDERR);
    KT_CHECK_EQ(siginfo_layout_of(SIGBUS, 4), (int)SIL_FAULT_MCEERR);
    KT_CHECK_EQ(siginfo_layout_of(SIGUSR1, SI_TIMER), (int)SIL_TIMER);
    KT_CHECK_EQ(siginfo_layout_of(SIGUSR1, SI_QUEUE), (int)SIL_RT);
    KT_CHECK_EQ(siginfo_layout_of(SIGUSR1, 0), (int)SIL_KILL);
    KT_CHECK_EQ(siginfo_layout_of(SIGUSR1, 3), (int)SIL_POLL);
    KT_CHECK_EQ(siginfo_layout_of(SIGUSR1, 9), (int)SIL_KILL);
}

KTEST(signals, event_report_accepts_the_syscall_marking) {
    // Untraced: the report gives the code back; the 0x80 marking of
    // system-call stops is a valid code.
    KT_CHECK_EQ(ptrace_report_event(0x80 | SIGTRAP, 0), 0x80 | SIGTRAP);
    // The event number sits above the low byte that carries the signal, and both parts have to
    // come back.
    KT_CHECK_EQ(ptrace_report_event((PTRACE_EVENT_EXIT << 8) | SIGTRAP, 0), (PTRACE_EVENT_EXIT << 8) | SIGTRAP);
}

extern "C" long sys_getpriority(int, int);
extern "C" long sys_setpriority(int, int, int);
extern "C" long sys_unshare(unsigned long);

KTEST(creds, priorities) {
    // The nice value belongs to the running task and is not part of its credentials, so
    // back_to_root does not restore it.
    int saved = task_nice(current);
    KT_CHECK_EQ(sys_setpriority(0, 0, -5), 0l);
    // The call returns 20 minus the nice value, here 20 - (-5) = 25, so that a valid answer is
    // never negative and cannot be taken for an error.
    KT_CHECK_EQ(sys_getpriority(0, 0), 25l);
    KT_CHECK_EQ(sys_getpriority(3, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_getpriority(0, 30000), (long)-ESRCH);
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    // Another user's task (the boot task's kthreadd, pid 2) refuses.
    KT_CHECK_EQ(sys_setpriority(0, 2, 5), (long)-EPERM);
    back_to_root();
    set_user_nice(current, saved);
}

KTEST(userns, unshare_uts_and_user) {
    nsproxy* before = current->nsproxy;
    // Unsharing makes the task give up its old proxy. The extra reference keeps it alive for the
    // way back.
    nsproxy_get(before);
    KT_CHECK_EQ(sys_unshare(clone_new_uts_ns), 0l);
    KT_CHECK(current->nsproxy != before);
    // The name is written to the new namespace's copy; the initial one must still read "(none)".
    strcpy(utsname()->nodename, "child");
    KT_CHECK_STREQ(init_uts_ns.name.nodename, "(none)");
    nsproxy_switch(current, before);  // takes back the reference got above
    KT_CHECK_STREQ(utsname()->nodename, "(none)");

    KT_CHECK_EQ(sys_unshare(clone_new_user_ns), 0l);
    KT_CHECK_EQ(current_user_ns()->level, 1);
    KT_CHECK(current_user_ns()->parent == &init_user_ns);
    KT_CHECK_EQ(from_kuid_munged(current_user_ns(), current_euid()), 65534u);  // no map written yet
    // The user namespace is carried by the credentials, so installing the boot credentials is
    // enough to leave it.
    back_to_root();
    KT_CHECK(current_user_ns() == &init_user_ns);
}


// Contradictory requests have to be refused with an error before a task is made, so the case has
// no child to clean up.
KTEST(creds, clone_request_checks) {
    static const struct {
        u64 flags;
        long result;
    } cases[] = {
        {clone_share_sighand, -EINVAL},                 // handlers shared without the address space
        {clone_same_group, -EINVAL},                    // a thread without shared handlers
        {clone_new_mount_ns | clone_share_fs, -EINVAL},
        {clone_new_user_ns | clone_share_fs, -EINVAL},
        {clone_want_pidfd | clone_detached, -EINVAL},
        {clone_no_new_privs | clone_same_group | clone_share_sighand | clone_share_vm, -EINVAL},
        {clone_new_ipc_ns | clone_share_sysvsem, -EINVAL},  // even for the administrator
    };
    for (auto& k : cases) {
        // Everything but the flags and the exit signal is zero, so that the flags alone decide the
        // result.
        clone_request r{};
        r.flags = k.flags;
        r.exit_signal = SIGCHLD;
        KT_CHECK_EQ(task_clone_start(&r), k.result);
    }
    int slot;
    clone_request r{};
    r.flags = clone_want_pidfd | clone_parent_settid;
    // Both results would be written to the same address and one would overwrite the other, so the
    // combination is refused.
    r.pidfd = r.parent_tid = as_user_ptr(&slot);
    KT_CHECK_EQ(task_clone_start(&r), (long)-EINVAL);
    r = clone_request{};
    r.exit_signal = 65;
    KT_CHECK_EQ(task_clone_start(&r), (long)-EINVAL);
    // Signal 0 to the caller's own group checks the path without delivering anything. The flags
    // value 3 below sets two bits at once, which is refused.
    KT_CHECK_EQ(user_call(sys_pidfd_signal, PIDFD_SELF_THREAD_GROUP, 0, nullptr, 0), 0l);
    KT_CHECK_EQ(user_call(sys_pidfd_signal, PIDFD_SELF_THREAD, 0, nullptr, 3), (long)-EINVAL);
}

// Fills all the room it is given and returns 0, after which the fetch reports the full size.
static int fill_get(task_struct*, const user_regset*, membuf to) {
    memset(to.p, 0xab, to.left);
    return 0;
}

KTEST(signals, regsets_and_syscall_information) {
    // This set has no read function and must be refused; the next has one and holds 4 registers of
    // 4 bytes, 16 in all.
    static const user_regset none = {nullptr, nullptr, nullptr, 0, 4, 4, 4};
    static const user_regset four = {fill_get, nullptr, nullptr, 0, 4, 4, 4};
    // A non-null start value, so that the null seen after the failure must have been stored by the
    // call.
    void* buf = (void*)1;
    KT_CHECK_EQ(regset_fetch_alloc(current, &none, 16, &buf), -EOPNOTSUPP);
    KT_CHECK(buf == nullptr);
    KT_CHECK_EQ(regset_fetch_alloc(current, &four, 64, &buf), 16);  // cut to the set's bytes
    KT_ASSERT(buf);
    // Byte 15 is the last one, so the read function was given the whole buffer. The buffer belongs
    // to the caller, who frees it.
    KT_CHECK_EQ(((u8*)buf)[15], 0xab);
    kvfree(buf);

    register_frame r{};
    // With this trap number the entry reports call number -1, although gpr[0] holds 20.
    r.trap_number = 0x700;
    r.gpr[0] = 20;
    // The first argument is read from this saved copy and not from gpr[3], which also carries a
    // call's result.
    r.syscall_r3 = 7;
    r.gpr[4] = 8;
    syscall_info_entry e;
    KT_CHECK_EQ(syscall_info_get_entry(&r, &e), 80);
    KT_CHECK_EQ(e.nr, -1ll);
    KT_CHECK_EQ(e.args[0], 7ull);
    KT_CHECK_EQ(e.args[1], 8ull);
    // One more than 32 bits can hold. The entry is refused whole, so gpr[0] keeps its 20.
    e.nr = 0x100000000ll;
    KT_CHECK_EQ(syscall_info_set_entry(&r, &e), -ERANGE);
    KT_CHECK_EQ(r.gpr[0], 20ul);
    // -1 means to skip the call and is stored as 0xffffffff. args[0] is set to 99 so that a
    // wrongly copied argument would show in gpr[3].
    e.nr = -1;
    e.args[0] = 99;
    KT_CHECK_EQ(syscall_info_set_entry(&r, &e), 0);
    KT_CHECK_EQ(r.gpr[0], 0xfffffffful);
    KT_CHECK_EQ(r.gpr[3], 0ul);  // a skipped call leaves the arguments
}


KTEST(creds, usage_and_system_information) {
    u32* u = (u32*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    // Cleared first, so the all-ones words below must have been written by the call. Soft and hard
    // limit take 64 bits each, two words apiece.
    memset(k, 0, 256);
    KT_CHECK_EQ(user_call(sys_process_limit, 0, RLIMIT_CPU, nullptr, u), 0l);
    KT_CHECK(k[0] == 0xffffffffu && k[1] == 0xffffffffu && k[2] == 0xffffffffu && k[3] == 0xffffffffu);
    // The resources are numbered from 0 to 15, so 16 is the first invalid one.
    KT_CHECK_EQ(user_call(sys_process_limit, 0, 16, nullptr, u), (long)-EINVAL);
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    KT_CHECK_EQ(user_call(sys_process_limit, 2, RLIMIT_CPU, nullptr, u), (long)-EPERM);  // kthreadd, even to read
    back_to_root();
    KT_CHECK_EQ(user_call(sys_getrusage, 2, u), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_getrusage, -1, u), 0l);
    KT_CHECK_EQ(user_call(sys_system_info, u), 0l);
    KT_CHECK_EQ(k[13], 1u);                 // memory fits 32 bits: byte counts
    KT_CHECK(k[4] > 16u * 1024 * 1024);     // total memory in bytes
    // The count is a 16-bit field at the start of this word, which on a big-endian machine is its
    // upper half. Init and kthreadd make at least two.
    KT_CHECK((k[10] & 0xffff0000) >> 16 >= 2);  // threads
    long ticks = user_call(sys_times, u);
    KT_CHECK(ticks >= 0);
    // The call was made directly, so the flag is cleared by hand and is not carried into the
    // task's next system call.
    clear_tsk_thread_flag(current, TIF_NOERROR);
    ktest_user::unmap_data_for_kernel();
}

KTEST(caps, capset_cannot_raise) {
    u32* u = (u32*)ktest_user::map_data_for_kernel();
    u32* k = ktest_user::data();
    // CAP_KILL is the one capability the task holds, so asking for another is a raise and giving
    // it up is a drop.
    as_user([](cred* c) {
        make_unprivileged(c, 1000, 1000, 1000);
        c->cap_permitted = c->cap_effective = 1ull << CAP_KILL;
    });
    // The first two words are the header, version and pid, and the sets start at u + 2.
    k[0] = 0x20080522u;
    k[1] = 0;
    // effective, permitted, inheritable of capabilities 0-31, then 32-63
    k[2] = 1u << CAP_SYS_ADMIN;
    k[3] = 1u << CAP_SYS_ADMIN;
    k[4] = 0;
    k[5] = k[6] = k[7] = 0;
    // CAP_SYS_ADMIN is not in the old permitted set, so the whole request fails.
    KT_CHECK_EQ(user_call(sys_capset, u, u + 2), (long)-EPERM);
    k[2] = 0;
    k[3] = 1u << CAP_KILL;  // dropping works
    KT_CHECK_EQ(user_call(sys_capset, u, u + 2), 0l);
    KT_CHECK_EQ(current_cred()->cap_effective, 0ull);
    k[1] = 2;  // another task
    KT_CHECK_EQ(user_call(sys_capset, u, u + 2), (long)-EPERM);
    back_to_root();
    ktest_user::unmap_data_for_kernel();
}

KTEST(caps, exec_of_a_setuid_root_program) {
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    // The caller holds no capability, so what the program ends up with comes from the bounding set
    // and the uid 0 it is about to get.
    cred* n = cred_prepare_for_exec();
    KT_ASSERT(n);
    n->euid = 0;  // the set-user-id bit of a root-owned file
    cap_exec_request req{n, "prog", 0, 0, false, nullptr, nullptr};
    KT_CHECK_EQ(cap_compute_exec_creds(&req), 0);
    KT_CHECK_EQ(n->cap_permitted, CAP_FULL_SET);  // old bounding | old inheritable
    KT_CHECK_EQ(n->cap_effective, CAP_FULL_SET);
    KT_CHECK_EQ(n->suid, 0u);
    // The program runs with more authority than its caller, which the request must report as a
    // secure exec.
    KT_CHECK(req.secureexec);
    cred_discard_new(n);

    // With the no-root secure bit, root gets nothing special.
    back_to_root();
    as_user([](cred* c) {
        make_unprivileged(c, 1000, 1000, 1000);
        c->securebits = 1u << SECURE_NOROOT;
    });
    // The same uid 0 as above, but the bit in the caller's credentials keeps it from filling the
    // permitted set.
    n = cred_prepare_for_exec();
    n->euid = 0;
    req = cap_exec_request{n, "prog", 0, 0, false, nullptr, nullptr};
    KT_CHECK_EQ(cap_compute_exec_creds(&req), 0);
    KT_CHECK_EQ(n->cap_permitted, 0ull);
    cred_discard_new(n);
    back_to_root();
}

// "security.capability" values by revision: sizes, the high words and
// their mask, the root id of revision 3; a file without the attribute has
// none.
KTEST(caps, file_capability_records) {
    static const u8 v1[12] = {0x01, 0, 0, 0x01, 0x01, 0x20, 0, 0, 0x02, 0, 0, 0};
    static const u8 v2[20] = {0x00, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0x01, 0, 0, 0};
    static const u8 v3[24] = {0x01, 0, 0, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03, 0, 0};
    static const u8 bad_rev[12] = {0, 0, 0, 0x04};
    // The magic word keeps the revision in its top byte and the effective flag in bit 0. In v1 the
    // bytes 01 00 00 01, lowest first, read as 0x01000001.
    const struct {
        const u8* v;
        int len;
        int result;
        u32 magic;
        kernel_cap_t permitted, inheritable;
        u32 rootid;
    } cases[] = {
        {v1, 12, 0, 0x01000001, 0x2001, 0x2, 0},
        {v1, 20, -EINVAL, 0, 0, 0, 0},                           // revision 1 is 12 bytes
        {v2, 20, 0, 0x02000000, 0x1ffull << 32, 1ull << 32, 0},  // bits past the last dropped
        {v2, 24, -EINVAL, 0, 0, 0, 0},
        {v3, 24, 0, 0x03000001, 0x4, 0, 1000},
        {bad_rev, 12, -EINVAL, 0, 0, 0, 0},
        {v1, 3, -EINVAL, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        file_caps_decoded d;
        int r = cap_decode_file_caps(c.v, c.len, &init_user_ns, &d);
        KT_CHECK_EQ(r, c.result);
        // After an error the decoded record has no meaning and is not compared.
        if (r) continue;
        KT_CHECK_EQ(d.magic_etc, c.magic);
        KT_CHECK_EQ(d.permitted, c.permitted);
        KT_CHECK_EQ(d.inheritable, c.inheritable);
        KT_CHECK_EQ(d.rootid, c.rootid);
    }
    file* f = filp_open("/capless", O_CREAT | O_RDWR, 0755);
    KT_ASSERT(!IS_ERR(f));
    dentry* dn = f->path.dentry;
    file_caps_decoded d;
    // Loading reports the missing attribute as an error, while the question whether there is one
    // answers 0.
    KT_CHECK_EQ(cap_load_file_caps(&nop_mnt_idmap, dn, &d), -ENODATA);
    KT_CHECK_EQ(cap_inode_has_file_caps(dn), 0);

    // Writing: revision 2 from the privileged is stored as given; revision 3
    // is rebuilt with the root id the file system's namespace sees.
    const void* val = v2;
    KT_CHECK_EQ(cap_convert_file_caps_for_write(&nop_mnt_idmap, dn, &val, 20), 20);
    KT_CHECK(val == v2);
    val = v3;
    KT_CHECK_EQ(cap_convert_file_caps_for_write(&nop_mnt_idmap, dn, &val, 24), 24);
    // The rebuilt value is a new allocation that the caller frees. Had the static table come back,
    // the kfree below would be wrong, so the case stops here.
    KT_ASSERT(val != v3);
    KT_CHECK_EQ(((const u8*)val)[3], 0x03);
    // 1000 is 0x3e8, stored from byte 20 on as e8 03, so byte 21 holds 0x03.
    KT_CHECK_EQ(((const u8*)val)[21], 0x03);  // root id 1000 kept
    kfree((void*)val);
    val = v1;
    KT_CHECK_EQ(cap_convert_file_caps_for_write(&nop_mnt_idmap, dn, &val, 12), -EINVAL);  // revision 1 is not written

    // The guards, before the file system (ramfs keeps no attributes).
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, dn, "security.capability", v2, 13, 0), -EINVAL);
    // At 13 bytes the value was refused for its form; at 20 it passes the guard, and the error now
    // comes from the file system.
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, dn, "security.capability", v2, 20, 0), -EOPNOTSUPP);
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, dn, "security.label", v2, 4, 0), -EOPNOTSUPP);
    as_user([](cred* c) { make_unprivileged(c, 1000, 1000, 1000); });
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, dn, "security.capability", v2, 20, 0), -EPERM);
    KT_CHECK_EQ(vfs_setxattr(&nop_mnt_idmap, dn, "security.label", v2, 4, 0), -EPERM);
    KT_CHECK_EQ(cap_check_removexattr(&nop_mnt_idmap, dn, "security.capability"), -EPERM);
    // The guard covers the "security." names; other names are left to later checks.
    KT_CHECK_EQ(cap_check_removexattr(&nop_mnt_idmap, dn, "user.note"), 0);
    back_to_root();
    KT_CHECK_EQ(cap_check_removexattr(&nop_mnt_idmap, dn, "security.capability"), 0);
    fput(f);
}

// Reading "security.capability": a stored revision-3 value whose root id
// is a plain user of the reader's namespace reads as revision 3 with that
// id; one whose root id is the reader's root reads as revision 2.
KTEST(caps, file_capabilities_read_as_the_caller_sees_them) {
    static const u8 v3_1000[24] = {0x01, 0, 0, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03, 0, 0};
    static const u8 v3_root[24] = {0x00, 0, 0, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Sysfs (kernfs) keeps "security." attributes.
    KT_ASSERT(ktest_mount_sysfs());
    // An existing directory serves as the carrier, so the attribute has to be removed again at the
    // end.
    file* f = filp_open("/sys/kernel", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(f));
    inode* i = f->inode;
    void* v = nullptr;
    KT_CHECK_EQ(cap_read_file_caps_xattr(&nop_mnt_idmap, i, "capability", &v, true), -ENODATA);
    KT_CHECK_EQ(cap_read_file_caps_xattr(&nop_mnt_idmap, i, "labels", &v, true), -EOPNOTSUPP);
    KT_ASSERT(vfs_setxattr(&nop_mnt_idmap, f->path.dentry, "security.capability", v3_1000, 24, 0) == 0);
    // Without a buffer and without allocation the call just gives the size.
    KT_CHECK_EQ(cap_read_file_caps_xattr(&nop_mnt_idmap, i, "capability", nullptr, false), 24);
    // The value is allocated by the call, so each successful read is followed by a kfree.
    KT_ASSERT(cap_read_file_caps_xattr(&nop_mnt_idmap, i, "capability", &v, true) == 24);
    KT_CHECK_EQ(memcmp(v, v3_1000, 24), 0);
    kfree(v);
    v = nullptr;
    KT_ASSERT(vfs_setxattr(&nop_mnt_idmap, f->path.dentry, "security.capability", v3_root, 24, 0) == 0);
    // Revision 2 has no root id, so the 4 bytes at the end go: 24 - 4 = 20. The revision byte
    // changes with it, and the permitted bits are carried over.
    KT_ASSERT(cap_read_file_caps_xattr(&nop_mnt_idmap, i, "capability", &v, true) == 20);
    const u8* b = (const u8*)v;
    KT_CHECK_EQ(b[3], 0x02);
    KT_CHECK_EQ(b[4], 0x08);
    kfree(v);
    KT_CHECK_EQ(vfs_removexattr(&nop_mnt_idmap, f->path.dentry, "security.capability"), 0);
    fput(f);
}
