// Module references in their least form: all code is built in, and
// built-in code is never unloaded.
#include <orvex/least_form.h>
#include <orvex/module.h>

LEAST_FORM(__module_get);
void __module_get(module*) {}
LEAST_FORM(module_put);
void module_put(module*) {}
