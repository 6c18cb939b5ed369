// GPIO lookups for drivers.  No GPIO controller of this console is driven
// yet, so no device has GPIOs of any function.
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/least_form.h>

extern "C" {

LEAST_FORM(gpiod_function_count);
int gpiod_function_count(device*, const char*) { return -ENOENT; }

LEAST_FORM(devm_gpiod_get_optional_index);
gpio_desc* devm_gpiod_get_optional_index(device*, const char*, unsigned, unsigned) { return nullptr; }

LEAST_FORM(gpiod_set_consumer_name);
int gpiod_set_consumer_name(gpio_desc*, const char*) { return 0; }

LEAST_FORM(gpiod_set_value_cansleep);
void gpiod_set_value_cansleep(gpio_desc*, int) {}

}
