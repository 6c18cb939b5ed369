// The machine description of the platform.
#pragma once

struct seq_buf;

extern "C" {
// The platform's name ("platform" in cpuinfo), null when none.
extern const char* machine_name;
// The model text ("model" in cpuinfo), null when none.
const char* model_name_get();
// The platform's own cpuinfo lines.
void machine_cpuinfo_show(seq_buf* s);
}
