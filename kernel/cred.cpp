// Credentials in their first form: before tasks have credentials nobody
// holds a capability, so restricted pointers print as zero.
#include <orvex/compiler.h>
#include <orvex/cred.h>

extern "C" {
__weak bool has_capability_noaudit(task_struct*, int) { return false; }
__weak bool current_cred_effective_is_real() { return true; }
// Without task credentials everything runs as the administrator.
unsigned int current_euid_get() { return 0; }
}
