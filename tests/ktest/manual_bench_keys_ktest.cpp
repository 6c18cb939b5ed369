// Guest-instruction figures of the key service, measured with the time
// base (12 instructions a tick): add_key plus KEYCTL_READ of a 32-byte
// user key, a KEYCTL_SEARCH that finds its key 6 keyrings down, a
// request_key answered from the session keyring, and one collector pass
// over 1000 dropped keys.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_keys
#include <asm/time.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/key.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/workqueue.h>

#include "../../security/keys/internal.h"
#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// Data page: 256 "user", 264 "bench", 272 "deep", 288 the 32-byte payload,
// 384 the read buffer, 8 the keyring to search.
// 100 times add_key (the first creates, the others update) and a read.
USER_PROG(bench_key_add_read,
          "  li 20, 100\n  mftb 21\n"
          "1: addi 3, 31, 256\n  addi 4, 31, 264\n  addi 5, 31, 288\n  li 6, 32\n  li 7, -3\n  li 0, 269\n  sc\n"
          "  mr 4, 3\n  li 3, 11\n  addi 5, 31, 384\n  li 6, 64\n  li 0, 271\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

// 100 searches from the keyring at 8(31) for "deep".
USER_PROG(bench_key_search,
          "  li 20, 100\n  mftb 21\n"
          "1: li 3, 10\n  lwz 4, 8(31)\n  addi 5, 31, 256\n  addi 6, 31, 272\n  li 7, 0\n  li 0, 271\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 3, 12(31)\n  trap\n");

// 100 request_key calls for "bench", found in the session keyring.
USER_PROG(bench_key_request,
          "  li 20, 100\n  mftb 21\n"
          "1: addi 3, 31, 256\n  addi 4, 31, 264\n  li 5, 0\n  li 6, 0\n  li 0, 270\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 3, 12(31)\n  trap\n");

static unsigned long run_ticks(const u32* b, const u32* e, u32* result = nullptr) {
    u32* d = ktest_user::data();
    ktest_user::run(b, e);
    if (result) *result = d[3];
    return d[1] - d[0];
}

KTEST(manual_bench_keys, instructions) {
    u32* d = ktest_user::data();
    memset(d, 0, 512);
    strcpy((char*)d + 256, "user");
    strcpy((char*)d + 264, "bench");
    strcpy((char*)d + 272, "deep");
    memset((char*)d + 288, 'k', 32);
    // The session keyring of this task, and a chain of 6 keyrings below a
    // keyring in it, the key in the last.
    KT_ASSERT(key_join_session_keyring(nullptr) > 0);
    ktest_diag("add_key + KEYCTL_READ of a 32-byte user key: %lu instructions",
               run_ticks(bench_key_add_read, bench_key_add_read_end) * 12 / 100);
    const cred* c = current_cred();
    key_record* top = keyring_alloc("bench-top", c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL, 0, nullptr,
                                    c->session_keyring);
    KT_ASSERT(!IS_ERR(top));
    key_record* prev = top;
    for (int i = 1; i <= 6; i++) {
        key_record* k = keyring_alloc("bench-level", c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL, 0, nullptr, prev);
        KT_ASSERT(!IS_ERR(k));
        if (prev != top) key_put(prev);
        prev = k;
    }
    key_ref_t deep = key_add_or_update(make_key_ref(prev, true), "user", "deep", "x", 1, KEY_POS_ALL | KEY_USR_ALL, 0);
    KT_ASSERT(!IS_ERR(deep));
    key_ref_put(deep);
    key_put(prev);
    d[2] = (u32)top->serial;
    u32 found = 0;
    unsigned long t = run_ticks(bench_key_search, bench_key_search_end, &found);
    ktest_diag("KEYCTL_SEARCH finding a key 6 keyrings down: %lu instructions (result %d)", t * 12 / 100, (int)found);
    t = run_ticks(bench_key_request, bench_key_request_end, &found);
    ktest_diag("request_key found in the session keyring: %lu instructions (result %d)", t * 12 / 100, (int)found);
    key_put(top);
    // A collector pass over 1000 keys whose last reference went.
    static key_record* keys[1000];
    for (int i = 0; i < 1000; i++) {
        keys[i] = key_alloc_record(&key_type_user, "bench-gc", c->fsuid, c->fsgid, c, KEY_POS_ALL,
                                   KEY_ALLOC_NOT_IN_QUOTA, nullptr);
        KT_ASSERT(!IS_ERR(keys[i]));
    }
    key_gc_flush();
    unsigned long t0 = get_tbl();
    for (key_record* k : keys) key_put(k);
    key_gc_flush();
    unsigned long t1 = get_tbl();
    ktest_diag("collector freeing 1000 dropped keys (with the 1000 puts): %lu instructions", (t1 - t0) * 12);
}
