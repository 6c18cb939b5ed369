// Loaded modules: the list and its report line.
#include <orvex/printk.h>

extern "C" void module_print_loaded_list() { _printk(KERN_DEFAULT "Modules linked in:\n"); }
