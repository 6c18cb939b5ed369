// GPIO controllers as the GPIO core sees them: a chip's hooks and geometry,
// the device the core makes for it and the descriptor of each line.
#pragma once

#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/gpio_consumer.h>
#include <orvex/irq.h>
#include <orvex/list.h>
#include <orvex/notifier.h>
#include <orvex/srcu.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct fwnode_handle;
struct irq_domain;
struct module;
struct of_ref_args;
struct gpio_chip;
struct gpio_chip_device;

// Descriptor flag bits.
#define GPIOD_FLAG_REQUESTED 0
#define GPIOD_FLAG_IS_OUT 1
#define GPIOD_FLAG_ACTIVE_LOW 6
#define GPIOD_FLAG_OPEN_DRAIN 7
#define GPIOD_FLAG_OPEN_SOURCE 8
#define GPIOD_FLAG_USED_AS_IRQ 9
#define GPIOD_FLAG_IRQ_IS_ENABLED 10
#define GPIOD_FLAG_IS_HOGGED 11
#define GPIOD_FLAG_TRANSITORY 12
#define GPIOD_FLAG_PULL_UP 13
#define GPIOD_FLAG_PULL_DOWN 14
#define GPIOD_FLAG_BIAS_DISABLE 15
#define GPIOD_FLAG_EDGE_RISING 16
#define GPIOD_FLAG_EDGE_FALLING 17
#define GPIOD_FLAG_EVENT_CLOCK_REALTIME 18
#define GPIOD_FLAG_SHARED 20

// Lookup flags (gpio_line_lookup_flags).
typedef u32 gpio_line_lookup_flags;
#define GPIO_LOOKUP_ACTIVE_LOW 0x1u
#define GPIO_LOOKUP_OPEN_DRAIN 0x2u
#define GPIO_LOOKUP_OPEN_SOURCE 0x4u
#define GPIO_LOOKUP_TRANSITORY 0x8u
#define GPIO_LOOKUP_PULL_UP 0x10u
#define GPIO_LOOKUP_PULL_DOWN 0x20u
#define GPIO_LOOKUP_BIAS_DISABLE 0x40u

// Packed configuration parameters (low 8 bits; argument above).
#define GPIO_CONFIG_BIAS_DISABLE 1
#define GPIO_CONFIG_BIAS_PULL_DOWN 3
#define GPIO_CONFIG_BIAS_PULL_UP 5
#define GPIO_CONFIG_DRIVE_OPEN_DRAIN 6
#define GPIO_CONFIG_DRIVE_OPEN_SOURCE 7
#define GPIO_CONFIG_DRIVE_PUSH_PULL 8
#define GPIO_CONFIG_INPUT_DEBOUNCE 11
#define GPIO_CONFIG_PERSIST_STATE 22
static inline unsigned long gpio_config_pack(unsigned param, u32 arg) { return (unsigned long)arg << 8 | param; }
static inline unsigned gpio_config_param(unsigned long c) { return (unsigned)(c & 0xff); }
static inline u32 gpio_config_arg(unsigned long c) { return (u32)(c >> 8); }

// Line-state actions.
#define GPIO_LINE_CHANGED_REQUESTED 1
#define GPIO_LINE_CHANGED_RELEASED 2
#define GPIO_LINE_CHANGED_CONFIG 3

// An interrupt chip marked immutable (irq_chip flags) is installed as it
// is: the core does not wrap its hooks.
#define IRQCHIP_IMMUTABLE 0x800ul

#define GPIO_FAST_PATH_LINES 512
#define GPIO_DYNAMIC_BASE 512

struct gpio_irq_chip {
    irq_chip* chip;
    irq_domain* domain;
    irq_flow_handler_t handler;
    unsigned int default_type;
    irq_flow_handler_t parent_handler;
    void* parent_handler_data;
    unsigned int num_parents;
    unsigned int* parents;
    bool threaded;
    bool initialized;
    bool domain_is_allocated_externally;
    int (*init_hw)(gpio_chip* gc);
    void (*init_valid_mask)(gpio_chip* gc, unsigned long* valid_mask, unsigned int ngpios);
    unsigned long* valid_mask;
    unsigned int first;
    void (*irq_enable)(irq_data* d);
    void (*irq_disable)(irq_data* d);
    void (*irq_unmask)(irq_data* d);
    void (*irq_mask)(irq_data* d);
};

struct gpio_chip {
    const char* label;
    gpio_chip_device* gpiodev;
    device* parent;
    fwnode_handle* fwnode;
    module* owner;
    int (*request)(gpio_chip* gc, unsigned int offset);
    void (*free)(gpio_chip* gc, unsigned int offset);
    int (*get_direction)(gpio_chip* gc, unsigned int offset);
    int (*direction_input)(gpio_chip* gc, unsigned int offset);
    int (*direction_output)(gpio_chip* gc, unsigned int offset, int value);
    int (*get)(gpio_chip* gc, unsigned int offset);
    int (*get_multiple)(gpio_chip* gc, unsigned long* mask, unsigned long* bits);
    int (*set)(gpio_chip* gc, unsigned int offset, int value);
    int (*set_multiple)(gpio_chip* gc, unsigned long* mask, unsigned long* bits);
    int (*set_config)(gpio_chip* gc, unsigned int offset, unsigned long config);
    int (*to_irq)(gpio_chip* gc, unsigned int offset);
    int (*init_valid_mask)(gpio_chip* gc, unsigned long* valid_mask, unsigned int ngpios);
    int (*add_pin_ranges)(gpio_chip* gc);
    int base;
    u16 ngpio;
    u16 offset;
    const char* const* names;
    bool can_sleep;
    gpio_irq_chip irq;
    unsigned int of_gpio_n_cells;
    bool (*of_node_instance_match)(gpio_chip* gc, unsigned int i);
    int (*of_xlate)(gpio_chip* gc, const of_ref_args* gpiospec, u32* flags);
};

struct gpio_desc {
    gpio_chip_device* gdev;
    unsigned long flags;
    const char* label;  // owned copy, replaced under the device's label domain
    const char* name;
    unsigned int debounce_period_us;
};

struct gpio_chip_device {
    device dev;
    int id;
    module* owner;
    gpio_chip* chip;  // read inside the device's SRCU section
    gpio_line_desc* descs;
    unsigned long* valid_mask;
    srcu_domain desc_srcu;
    cdev chrdev;
    int base;
    u16 ngpio;
    bool can_sleep;
    const char* label;
    void* data;
    list_head list;
    raw_notifier_head line_state_notifier;
    workqueue_struct* line_state_wq;
    blocking_notifier_head device_notifier;
    srcu_domain srcu;
};

static inline gpio_chip_device* to_gpio_chip_device(device* d) { return container_of(d, gpio_chip_device, dev); }

extern bus_type gpio_bus_type;

extern "C" {
int gpiochip_add_data_with_key(gpio_chip* gc, void* data, void* lock_key, void* request_key);
static inline int gpiochip_add_data(gpio_chip* gc, void* data) {
    return gpiochip_add_data_with_key(gc, data, nullptr, nullptr);
}
int devm_gpiochip_register(device* dev, gpio_chip* gc, void* data);
void gpiochip_unregister(gpio_chip* gc);
void* gpiochip_get_data(gpio_chip* gc);
int gpiochip_lock_as_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_unmark_irq_line(gpio_chip* gc, unsigned int offset);
void gpiochip_disable_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_enable_irq(gpio_chip* gc, unsigned int offset);
int gpiochip_irq_reqres(irq_data* d);
void gpiochip_irq_relres(irq_data* d);
bool gpiochip_line_is_valid(const gpio_chip* gc, unsigned int offset);
gpio_line_desc* gpiochip_get_desc(gpio_chip* gc, unsigned int hwnum);
gpio_line_desc* gpio_device_get_desc(gpio_chip_device* gdev, unsigned int hwnum);
gpio_line_desc* gpio_number_to_desc(unsigned gpio);
int gpio_chip_hwgpio(const gpio_line_desc* desc);
int desc_to_gpio(const gpio_line_desc* desc);
// Requests for the chip itself (hogs) and by consumers.
gpio_line_desc* gpiochip_request_own_desc(gpio_chip* gc, unsigned int hwnum, const char* label, u32 lflags,
                                          unsigned dflags);
void gpiochip_free_own_desc(gpio_line_desc* desc);
int gpiod_request(gpio_line_desc* desc, const char* label);
void gpiod_free(gpio_line_desc* desc);
int gpiod_configure_flags(gpio_line_desc* desc, const char* con_id, gpio_line_lookup_flags lflags, gpiod_request_flags dflags);
int gpiod_hog(gpio_line_desc* desc, const char* name, gpio_line_lookup_flags lflags, gpiod_request_flags dflags);
void gpiod_notify_line_change(gpio_line_desc* desc, unsigned long action);
int gpiod_read_array(unsigned count, gpio_line_desc** descs, unsigned long* values);
int gpiod_write_array(unsigned count, gpio_line_desc** descs, const unsigned long* values);
int gpiod_direction_input_nonotify(gpio_line_desc* desc);
int gpiod_direction_output_nonotify(gpio_line_desc* desc, int value);
int gpiod_set_config_nonotify(gpio_line_desc* desc, unsigned long config);
// The device list, for the character device and tree lookups.
gpio_chip_device* gpio_device_find_by_fwnode(const fwnode_handle* fwnode);
const char* gpiod_get_label(gpio_line_desc* desc);
int gpio_chrdev_add(gpio_chip_device* gdev, u32 devt);
void gpio_chrdev_remove(gpio_chip_device* gdev);
// Device-tree side.
int of_gpiochip_setup(gpio_chip* gc);
void of_gpiochip_teardown(gpio_chip* gc);
gpio_line_desc* of_gpio_find(of_node* np, const char* con_id, unsigned idx, u32* lflags);
int of_gpio_line_count(const of_node* np, const char* con_id);
int of_gpiochip_add_hogs(gpio_chip* gc);
}

static inline bool gpiod_test_flag(const gpio_line_desc* d, int bit) {
    return __atomic_load_n(&d->flags, __ATOMIC_RELAXED) & (1ul << bit);
}
static inline void gpiod_set_flag(gpio_line_desc* d, int bit) { __atomic_fetch_or(&d->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
static inline void gpiod_clear_flag(gpio_line_desc* d, int bit) {
    __atomic_fetch_and(&d->flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
static inline bool gpiod_test_and_set_flag(gpio_line_desc* d, int bit) {
    return __atomic_fetch_or(&d->flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}
static inline void gpiod_assign_flag(gpio_line_desc* d, int bit, bool on) {
    if (on) gpiod_set_flag(d, bit);
    else gpiod_clear_flag(d, bit);
}
