// A second test module that calls the first one's exported function, so
// that loading it makes a dependency between the two.
#define ORVEX_MODULE 1
#include <generated/utsrelease.h>
#include <orvex/module.h>

MODULE_INFO(name, "ktest_mod_user");
MODULE_INFO(vermagic, UTS_RELEASE MODULE_VERMAGIC_SUFFIX);

extern "C" {
int ktest_mod_answer(int x);
int ktest_mod_user_seen;

__attribute__((section(".init.text"))) int ktest_mod_user_init() {
    ktest_mod_user_seen = ktest_mod_answer(1);
    return 0;
}

void ktest_mod_user_exit() {}
}

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "ktest_mod_user",
    .init = ktest_mod_user_init,
    .exit = ktest_mod_user_exit,
};

// The branch-stub sections the loader sizes and fills.
__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
