// Loadable modules: references that keep a module loaded.
#pragma once

struct module;

void __module_get(module* mod);
void module_put(module* mod);
