// A small module for the shipped image, loaded from user mode by the
// loader's robustness test (userland/tests/suites/modules.cpp), intact and
// damaged.  Its code is two one-line functions, so that a damaged image
// the loader accepts (a symbol moved inside its own section) still runs
// safely; everything else is data the loader must check: an exported
// symbol, a parameter, the module record and its relocations.
#define ORVEX_MODULE 1
#include <generated/utsrelease.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>

MODULE_INFO(name, "flip_mod");
MODULE_INFO(vermagic, UTS_RELEASE MODULE_VERMAGIC_SUFFIX);
MODULE_INFO(intree, "Y");
MODULE_INFO(version, "1.0");

extern "C" {
int flip_mod_value = 3;
EXPORT_SYMBOL(flip_mod_value);

define_param_entry(value, "value", &param_ops_int, &flip_mod_value, 0644, -1, 0);

__attribute__((section(".init.text"))) int flip_mod_init() { return 0; }
void flip_mod_exit() {}
}

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "flip_mod",
    .init = flip_mod_init,
    .exit = flip_mod_exit,
};

// The branch-stub sections the loader sizes and fills.
__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
