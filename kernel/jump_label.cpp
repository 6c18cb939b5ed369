// Static keys in their least form: built-in code only, and a switched-off
// key keeps its test (no code is patched).
#include <orvex/jump_label.h>
#include <orvex/least_form.h>

LEAST_FORM(static_key_enable_count);
int static_key_enable_count(static_key*) { return 1; }
LEAST_FORM(static_key_switch_off);
void static_key_switch_off(static_key*) {}
