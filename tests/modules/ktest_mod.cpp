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
}

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "ktest_mod",
    .init = ktest_mod_init,
    .exit = ktest_mod_exit,
};

// The branch-stub sections the loader sizes and fills.
__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
