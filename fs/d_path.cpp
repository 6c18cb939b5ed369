// Path names in their least form: there are no file systems, so no path
// has a name.
#include <orvex/dcache.h>
#include <orvex/least_form.h>

LEAST_FORM(d_path);
char* d_path(const path*, char*, int) { return (char*)-2l; }
