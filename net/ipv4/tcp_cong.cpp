// Congestion-control algorithms by name, as route metrics name them.
#include <orvex/ip_fib.h>
#include <orvex/least_form.h>
#include <orvex/string.h>

// Only the built-in Reno is known until the registry exists.
LEAST_FORM(tcp_ca_key_by_name);
extern "C" u32 tcp_ca_key_by_name(const char* name, bool* ecn) {
    *ecn = false;
    return !strcmp(name, "reno") ? 1u : 0u;
}

LEAST_FORM(tcp_ca_name_by_key);
extern "C" const char* tcp_ca_name_by_key(u32 key, char*) { return key == 1 ? "reno" : nullptr; }
