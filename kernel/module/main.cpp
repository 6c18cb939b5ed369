// Loaded modules: the list and its report line, and module references
// (in their least form: all code is built in and never unloaded).
#include <orvex/least_form.h>
#include <orvex/module.h>
#include <orvex/printk.h>

extern "C" void module_print_loaded_list() { _printk(KERN_DEFAULT "Modules linked in:\n"); }

LEAST_FORM(__module_get);
void __module_get(module*) {}
LEAST_FORM(module_put);
void module_put(module*) {}
