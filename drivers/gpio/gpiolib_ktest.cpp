// The GPIO core on the console's Hollywood chip and on a software chip:
// numbering, names, values through descriptors, and the Hollywood level
// interrupts, which must fire once per assertion of the level.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../tests/ktest/log_watch.h"
#include "../of/of_fixture_ktest.h"
#include "gpiolib.h"

namespace {
gpio_desc* hollywood(unsigned line) { return gpio_number_to_desc(512 + line); }

KTEST(gpio_hlwd, chip_numbering_and_names) {
    gpio_desc* power = hollywood(0);
    KT_ASSERT(power);
    KT_CHECK_EQ(power->gdev->base, 512);
    KT_CHECK_EQ((unsigned)power->gdev->ngpio, 24u);
    KT_CHECK_STREQ(dev_name(&power->gdev->dev), "gpiochip0");
    KT_CHECK_STREQ(power->name, "POWER");
    KT_CHECK_STREQ(hollywood(15)->name, "AVE_SDA");
    KT_CHECK_STREQ(hollywood(23)->name, "DEBUG7");
    KT_CHECK(gpio_number_to_desc(536) == nullptr);
    KT_CHECK_EQ(desc_to_gpio(hollywood(6)), 518);
}

int level_runs;
gpio_chip* level_chip;

irqreturn_t lower_the_line(int, void*) {
    level_runs++;
    level_chip->set(level_chip, 16, 0);  // the cause goes away
    return IRQ_CLAIMED;
}

KTEST(gpio_hlwd, level_interrupt_runs_once_per_assertion) {
    gpio_desc* debug0 = hollywood(16);
    KT_ASSERT(debug0);
    gpio_chip* gc = debug0->gdev->chip;
    KT_ASSERT(gc && gc->set && gc->direction_output);
    KT_ASSERT(gpiod_request(debug0, "kt-level") == 0);
    KT_CHECK_EQ(gpiod_direction_input(debug0), 0);
    int irq = gpiod_to_irq(debug0);
    KT_ASSERT(irq > 0);
    level_chip = gc;
    level_runs = 0;
    KT_ASSERT(request_irq((unsigned)irq, lower_the_line, IRQ_TYPE_LEVEL_HIGH, "kt-level", &level_runs) == 0);
    // Drive the line from the chip behind the descriptor's back: the
    // PowerPC's own output shows in the input register.
    gc->direction_output(gc, 16, 0);
    for (int i = 1; i <= 3; i++) {
        gc->set(gc, 16, 1);
        msleep(2);
        KT_CHECK_EQ(level_runs, i);
    }
    msleep(5);
    KT_CHECK_EQ(level_runs, 3);
    free_irq((unsigned)irq, &level_runs);
    gc->direction_input(gc, 16);
    gpiod_free(debug0);
}

// ---- a software chip ----

struct soft_chip {
    gpio_chip gc;
    unsigned long out, dir, in;
};
soft_chip soft;

int soft_get(gpio_chip*, unsigned off) { return (int)(((soft.dir & (1ul << off)) ? soft.out : soft.in) >> off) & 1; }
int soft_set(gpio_chip*, unsigned off, int v) {
    soft.out = v ? soft.out | (1ul << off) : soft.out & ~(1ul << off);
    return 0;
}
int soft_dir_in(gpio_chip*, unsigned off) {
    soft.dir &= ~(1ul << off);
    return 0;
}
int soft_dir_out(gpio_chip* gc, unsigned off, int v) {
    soft_set(gc, off, v);
    soft.dir |= 1ul << off;
    return 0;
}
int soft_get_dir(gpio_chip*, unsigned off) { return (soft.dir >> off) & 1 ? 0 : 1; }

int soft_register(u16 lines, int base) {
    memset(&soft, 0, sizeof(soft));
    soft.gc.label = "kt-soft";
    soft.gc.ngpio = lines;
    soft.gc.base = base;
    soft.gc.get = soft_get;
    soft.gc.set = soft_set;
    soft.gc.direction_input = soft_dir_in;
    soft.gc.direction_output = soft_dir_out;
    soft.gc.get_direction = soft_get_dir;
    return gpiochip_add_data(&soft.gc, &soft);
}

KTEST(gpio_core, dynamic_bases_and_refusals) {
    ktest_log::log_watch log;
    KT_ASSERT(soft_register(8, -1) == 0);
    KT_CHECK_EQ(soft.gc.base, 536);  // after the Hollywood chip's 512..535
    gpiochip_unregister(&soft.gc);
    KT_CHECK_EQ(soft_register(0, -1), -EINVAL);  // no lines and no "ngpios"
    KT_CHECK_EQ(log.count_record("tried to insert a GPIO chip with zero lines"), 1);
    ktest_log_text said[] = {ktest_log_record("Static allocation of GPIO base is deprecated, use dynamic allocation."),
                             ktest_log_record("(kt-soft): GPIO integer space overlap, cannot add chip")};
    ktest_log_watch(said, 2);
    KT_CHECK_EQ(soft_register(8, 520), -EBUSY);  // overlaps the Hollywood chip
    ktest_log_unwatch();
    for (const ktest_log_text& t : said) KT_CHECK_EQ(t.seen, 1u);
}

int soft_get_two(gpio_chip*, unsigned) { return 2; }

// A chip whose get answers above 1 reads as 1, and the driver is named.
KTEST(gpio_core, get_above_one_reads_as_one) {
    KT_ASSERT(soft_register(8, -1) == 0);
    soft.gc.get = soft_get_two;
    gpio_desc* d = gpiochip_get_desc(&soft.gc, 1);
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_EQ(gpiod_request(d, "kt"), 0);
    KT_CHECK_EQ(gpiod_direction_input(d), 0);
    int value = 0;
    KT_CHECK(ktest_logs_record("(kt-soft): invalid return value from gc->get(): 2, consider fixing the driver",
                               [&] { value = gpiod_get_value(d); }));
    KT_CHECK_EQ(value, 1);
    gpiod_free(d);
    gpiochip_unregister(&soft.gc);
}

// A hog of a line someone holds fails, its line and chip named, and the
// holder keeps the line.
KTEST(gpio_core, hog_of_a_held_line_fails) {
    KT_ASSERT(soft_register(8, -1) == 0);
    gpio_desc* d = gpiochip_get_desc(&soft.gc, 2);
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_EQ(gpiod_request(d, "kt"), 0);
    int ret = 0;
    KT_CHECK(ktest_logs_record("requesting hog GPIO kt-hog (chip kt-soft, offset 2) failed, -16",
                               [&] { ret = gpiod_hog(d, "kt-hog", 0, GPIOD_ASIS); }));
    KT_CHECK_EQ(ret, -EBUSY);
    KT_CHECK(!gpiod_test_flag(d, GPIOD_FLAG_IS_HOGGED));
    gpiod_free(d);
    gpiochip_unregister(&soft.gc);
}

KTEST(gpio_core, logical_values_and_emulated_drives) {
    KT_ASSERT(soft_register(8, -1) == 0);
    gpio_desc* d = gpiochip_get_desc(&soft.gc, 3);
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_EQ(gpiod_request(d, "kt"), 0);
    KT_CHECK_EQ(gpiod_request(d, "kt"), -EBUSY);
    KT_CHECK_EQ(gpiod_direction_input(d), 0);
    gpiod_toggle_active_low(d);
    soft.in = 0;
    KT_CHECK_EQ(gpiod_get_value(d), 1);  // active low reads inverted
    KT_CHECK_EQ(gpiod_get_raw_value(d), 0);
    // Open drain: logical 1 on an active-low line drives 0; logical 0
    // lets the line float as an input that still counts as an output.
    gpiod_set_flag(d, GPIOD_FLAG_OPEN_DRAIN);
    KT_CHECK_EQ(gpiod_direction_output(d, 1), 0);
    KT_CHECK((soft.dir >> 3) & 1);
    KT_CHECK_EQ((soft.out >> 3) & 1, 0ul);
    KT_CHECK_EQ(gpiod_set_value(d, 0), 0);
    KT_CHECK_EQ((soft.dir >> 3) & 1, 0ul);
    KT_CHECK(gpiod_test_flag(d, GPIOD_FLAG_IS_OUT));
    gpiod_free(d);
    KT_CHECK(!gpiod_test_flag(d, GPIOD_FLAG_REQUESTED));
    // A descriptor held across the chip's removal answers -19.
    KT_CHECK_EQ(gpiod_request(d, "kt"), 0);
    gpio_chip_device* gdev = d->gdev;
    get_device(&gdev->dev);
    gpiochip_unregister(&soft.gc);
    KT_CHECK_EQ(gpiod_get_value_cansleep(d), -ENODEV);
    KT_CHECK_EQ(gpiod_to_irq(d), -ENODEV);
    gpiod_free(d);
    put_device(&gdev->dev);
    KT_CHECK_EQ(gpiod_get_value(nullptr), 0);
    KT_CHECK_EQ(gpiod_to_irq(nullptr), -EINVAL);
}
}  // namespace

// A hog that names no state is left alone, with the chip's label and the
// hog's node named in the warning.
KTEST(gpio_core, hog_without_a_state_is_refused) {
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* chip = of_node_by_path("/hog-chip");
    KT_ASSERT(chip);
    memset(&soft, 0, sizeof(soft));
    KT_CHECK(ktest_logs_record("(kt-soft): nostate: no hogging state specified, bailing out", [&] {
        soft.gc.fwnode = &chip->fwnode;
        soft.gc.label = "kt-soft";
        soft.gc.ngpio = 8;
        soft.gc.base = -1;
        soft.gc.get = soft_get;
        soft.gc.set = soft_set;
        soft.gc.direction_input = soft_dir_in;
        soft.gc.direction_output = soft_dir_out;
        soft.gc.get_direction = soft_get_dir;
        KT_CHECK_EQ(gpiochip_add_data(&soft.gc, &soft), 0);
    }));
    // Line 3 was not taken: it can be requested.
    KT_CHECK(!gpiod_test_flag(&soft.gc.gpiodev->descs[3], GPIOD_FLAG_REQUESTED));
    gpiochip_unregister(&soft.gc);
}
