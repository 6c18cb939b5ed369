// Sequential-file helpers in their least form.
#include <orvex/least_form.h>
#include <orvex/seq_file.h>

LEAST_FORM(mangle_path);
char* mangle_path(char*, const char*, const char*) { return nullptr; }
