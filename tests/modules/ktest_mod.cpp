// A small loadable module for the loader's tests: an init and an exit
// function, a parameter, an exported symbol, calls into the kernel and
// relocations of every kind the compiler emits.
#define ORVEX_MODULE 1
#include <generated/utsrelease.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>

MODULE_INFO(name, "ktest_mod");
MODULE_INFO(vermagic, UTS_RELEASE MODULE_VERMAGIC_SUFFIX);
MODULE_INFO(version, "1.0");

extern "C" {
int ktest_mod_value = 7;
int ktest_mod_inits;
const char* ktest_mod_greeting = "hello from ktest_mod";

define_param_entry(value, "value", &param_ops_int, &ktest_mod_value, 0644, -1, 0);

__attribute__((noinline)) int ktest_mod_answer(int x) { return x + ktest_mod_value; }
EXPORT_SYMBOL(ktest_mod_answer);

__attribute__((section(".init.text"))) int ktest_mod_init() {
    ktest_mod_inits++;
    _printk(KERN_INFO "%s: value %d\n", ktest_mod_greeting, ktest_mod_value);
    return 0;
}

void ktest_mod_exit() { _printk(KERN_INFO "ktest_mod: unloading\n"); }

// A tail-call static-call site of a kernel key: the loader points it at
// the key's target, and later changes of the target rewrite it.
long ktest_mod_sc_call(long x);
__attribute__((noinline)) long ktest_mod_times3(long x) { return 3 * x; }
EXPORT_SYMBOL(ktest_mod_sc_call);
EXPORT_SYMBOL(ktest_mod_times3);
}

__asm__(".text\n"
        ".balign 4\n"
        ".globl ktest_mod_sc_call\n"
        "ktest_mod_sc_call:\n"
        "1: b __SCT__ktest_mod_sc\n"
        "blr\n"
        ".pushsection .static_call_sites, \"aw\"\n"
        ".balign 4\n"
        ".long 1b - .\n"
        ".long __SCK__ktest_mod_sc + 1 - .\n"
        ".popsection\n");

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "ktest_mod",
    .init = ktest_mod_init,
    .exit = ktest_mod_exit,
};

// The branch-stub sections the loader sizes and fills.
__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
