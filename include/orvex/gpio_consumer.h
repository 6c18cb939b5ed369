// GPIO lines as their users see them: descriptors looked up by function
// name and index, set and read by logical value.
#pragma once

#include <orvex/types.h>

struct device;
struct fwnode_handle;
struct gpio_desc;
typedef gpio_desc gpio_line_desc;

// Request flags (gpiod_request_flags).
typedef unsigned gpiod_request_flags;
#define GPIOD_FLAGS_BIT_DIR_SET 0x1u
#define GPIOD_FLAGS_BIT_DIR_OUT 0x2u
#define GPIOD_FLAGS_BIT_DIR_VAL 0x4u
#define GPIOD_FLAGS_BIT_OPEN_DRAIN 0x8u
#define GPIOD_FLAGS_BIT_NONEXCLUSIVE 0x10u
#define GPIOD_ASIS 0x0u
#define GPIOD_IN 0x1u
#define GPIOD_OUT_LOW 0x3u
#define GPIOD_OUT_HIGH 0x7u
#define GPIOD_OUT_LOW_OPEN_DRAIN 0xbu
#define GPIOD_OUT_HIGH_OPEN_DRAIN 0xfu

extern "C" {
// Number of GPIOs of a function ("cs" for chip selects), -ENOENT without the property.
int gpiod_function_count(device* dev, const char* function);
int gpiod_line_count(device* dev, const char* con_id);
// The index-th GPIO of a function, or an error pointer; the optional forms
// give null when nothing describes it.
gpio_desc* gpiod_get_by_index(device* dev, const char* con_id, unsigned idx, unsigned flags);
gpio_desc* gpiod_get_by_index_optional(device* dev, const char* con_id, unsigned idx, unsigned flags);
gpio_desc* gpiod_get_optional(device* dev, const char* con_id, unsigned flags);
gpio_desc* gpiod_get(device* dev, const char* con_id, unsigned flags);
gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, unsigned flags,
                                  const char* label);
void gpiod_put(gpio_desc* desc);
// Managed forms, released with the device.
gpio_desc* devm_gpiod_get(device* dev, const char* con_id, unsigned flags);
gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, unsigned flags);
gpio_desc* devm_gpiod_get_by_index(device* dev, const char* con_id, unsigned idx, unsigned flags);
gpio_desc* devm_gpiod_get_optional_index(device* dev, const char* con_id, unsigned idx, unsigned flags);
static inline gpio_desc* devm_gpiod_get_by_index_optional(device* dev, const char* con_id, unsigned idx,
                                                          unsigned flags) {
    return devm_gpiod_get_optional_index(dev, con_id, idx, flags);
}
gpio_desc* devm_fwnode_gpiod_get_by_index(device* dev, fwnode_handle* fwnode, const char* con_id, int index,
                                          unsigned flags, const char* label);
void devm_gpiod_release_one(device* dev, gpio_desc* desc);

int gpiod_get_value(const gpio_desc* desc);
int gpiod_get_raw_value(const gpio_desc* desc);
int gpiod_get_value_cansleep(const gpio_desc* desc);
int gpiod_get_raw_value_cansleep(const gpio_desc* desc);
int gpiod_set_value(gpio_desc* desc, int value);
int gpiod_set_raw_value(gpio_desc* desc, int value);
// Drives a line to a logical value from a context that may sleep; null is ignored.
int gpiod_set_value_cansleep(gpio_desc* desc, int value);
int gpiod_set_raw_value_cansleep(gpio_desc* desc, int value);
int gpiod_direction_input(gpio_desc* desc);
int gpiod_direction_output(gpio_desc* desc, int value);
int gpiod_direction_output_raw(gpio_desc* desc, int value);
int gpiod_get_direction(gpio_desc* desc);
int gpiod_set_config(gpio_desc* desc, unsigned long config);
int gpiod_set_debounce_us(gpio_desc* desc, unsigned int debounce);
int gpiod_set_transitory(gpio_desc* desc, bool transitory);
void gpiod_toggle_active_low(gpio_desc* desc);
int gpiod_is_active_low(const gpio_desc* desc);
int gpiod_cansleep(const gpio_desc* desc);
int gpiod_set_consumer_name(gpio_desc* desc, const char* name);
int gpiod_to_irq(const gpio_desc* desc);
}
