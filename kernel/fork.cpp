// Task creation, in its least form: the caches of the records a new task
// needs.
#include <orvex/least_form.h>
#include <orvex/mm.h>

LEAST_FORM(mm_struct_cache_init);
void mm_struct_cache_init() {}
