// Credentials in their least form: no task holds a capability, so
// restricted pointers print as zero.
#include <orvex/cred.h>
#include <orvex/least_form.h>

extern "C" {
LEAST_FORM(has_capability_noaudit);
bool has_capability_noaudit(task_struct*, int) { return false; }
LEAST_FORM(current_cred_effective_is_real);
bool current_cred_effective_is_real() { return true; }
// Without task credentials everything runs as the administrator.
LEAST_FORM(current_euid_get);
unsigned int current_euid_get() { return 0; }
}
