// GPIO lines as their users see them: descriptors looked up by function
// name and index, set and read by logical value.
#pragma once

#include <orvex/types.h>

struct device;
struct gpio_desc;

#define GPIOD_OUT_LOW 0x3u
#define GPIOD_OUT_HIGH 0x7u

extern "C" {
// Number of GPIOs of a function ("cs" for chip selects), -ENOENT without the property.
int gpiod_function_count(device* dev, const char* function);
// The index-th GPIO of a function, null for a hole, or an error pointer.
gpio_desc* devm_gpiod_get_optional_index(device* dev, const char* function, unsigned index, unsigned flags);
int gpiod_set_consumer_name(gpio_desc* desc, const char* name);
// Drives a line to a logical value from a context that may sleep; null is ignored.
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
}
