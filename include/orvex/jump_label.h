// Static keys.
#pragma once

struct static_key;

// The key's enable count (above 0: enabled).
int static_key_enable_count(static_key* key);
void static_key_switch_off(static_key* key);
