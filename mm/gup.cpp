// Taking user pages.  No user address space maps pages that a reference or
// a pin could hold, so every request fails as a bad address.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/mm.h>

LEAST_FORM(user_pages_get_fast);
long user_pages_get_fast(unsigned long, int, unsigned int, page**) { return -EFAULT; }
LEAST_FORM(user_pages_pin_fast);
long user_pages_pin_fast(unsigned long, int, unsigned int, page**) { return -EFAULT; }
LEAST_FORM(unpin_user_page);
void unpin_user_page(page*) {}
