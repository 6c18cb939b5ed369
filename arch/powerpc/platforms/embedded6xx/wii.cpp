// The Wii's machine description.
#include <asm/machdep.h>
#include <orvex/least_form.h>

extern "C" {
LEAST_FORM(machine_name);
const char* machine_name;
LEAST_FORM(model_name_get);
const char* model_name_get() { return nullptr; }
LEAST_FORM(machine_cpuinfo_show);
void machine_cpuinfo_show(seq_buf*) {}
}
