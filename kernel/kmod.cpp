// Module requests in their least form: there is no module loader to run,
// so every request fails.
#include <orvex/errno.h>
#include <orvex/least_form.h>

LEAST_FORM(__request_module);
extern "C" int __request_module(bool, const char*, ...) { return -ENOENT; }
