// The built-in trusted keyring, for the signature checks of the system.
#pragma once

#include <orvex/key.h>

key_record* builtin_trusted_keyring();
int builtin_trust_check(key_record* dest_keyring, const key_type_record* type,
                                     const key_payload* payload, key_record* restriction_key);
