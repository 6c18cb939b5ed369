// Memory-mapped GPIO chips: a gpio_chip built from data, set, clear and
// direction registers, with shadows of the outputs and directions.
#include "gpio-mmio.h"

#include <asm/io.h>
#include <orvex/bitops.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/property.h>

namespace {
// Turns a description of a register block into the callbacks of a gpio_chip. mmio_gpio_init picks
// the set, get and direction functions from the registers and flags it is given, then the register
// accessors for the width and byte order, and last loads the shadows from the hardware. After that
// each callback finds its mmio_gpio_chip from the embedded gpio_chip and goes through read_reg and
// write_reg. The shadows sdata and sdir hold the last outputs and directions, so changing one line
// can rewrite a whole register without disturbing the others; those updates run with interrupts
// off.
mmio_gpio_chip* to_mmio(gpio_chip* gc) { return container_of(gc, mmio_gpio_chip, gc); }

unsigned long read8(void* reg) { return in_8(reg); }
void write8(void* reg, unsigned long v) { out_8(reg, (u8)v); }
unsigned long read16be(void* reg) { return in_be16(reg); }
void write16be(void* reg, unsigned long v) { out_be16(reg, (u16)v); }
unsigned long read16le(void* reg) { return in_le16(reg); }
void write16le(void* reg, unsigned long v) { out_le16(reg, (u16)v); }
unsigned long read32be(void* reg) { return in_be32(reg); }
void write32be(void* reg, unsigned long v) { out_be32(reg, (u32)v); }
unsigned long read32le(void* reg) { return in_le32(reg); }
void write32le(void* reg, unsigned long v) { out_le32(reg, (u32)v); }

unsigned long line_mask(mmio_gpio_chip* c, unsigned int line) {
    return c->be_bits ? 1ul << (c->bits - 1 - line) : 1ul << line;
}

int mmio_request(gpio_chip* gc, unsigned int offset) {
    // Pin control has no back-end on this machine: every line is granted.
    return offset < gc->ngpio ? 0 : -EINVAL;
}

// Reads an output line back from the set register and an input line from the data register, going
// by the direction shadow.
int mmio_get_set(gpio_chip* gc, unsigned int gpio) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long mask = line_mask(c, gpio);
    if (c->sdir & mask) return !!(c->read_reg(c->reg_set) & mask);
    return !!(c->read_reg(c->reg_dat) & mask);
}

// Uses the caller's mask directly as register bits, so it fits only chips without be_bits;
// mmio_gpio_init installs it for those alone.
int mmio_get_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long get_mask = 0, set_mask = 0;
    set_mask = *mask & c->sdir;
    get_mask = *mask & ~c->sdir;
    *bits &= ~*mask;
    if (set_mask) *bits |= c->read_reg(c->reg_set) & set_mask;
    if (get_mask) *bits |= c->read_reg(c->reg_dat) & get_mask;
    return 0;
}

int mmio_get(gpio_chip* gc, unsigned int gpio) {
    mmio_gpio_chip* c = to_mmio(gc);
    return !!(c->read_reg(c->reg_dat) & line_mask(c, gpio));
}

int mmio_get_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    mmio_gpio_chip* c = to_mmio(gc);
    *bits &= ~*mask;
    unsigned long val = c->read_reg(c->reg_dat);
    if (!c->be_bits) {
        *bits |= val & *mask;
        return 0;
    }
    for (unsigned i = 0; i < c->bits; i++)
        if ((*mask >> i) & 1 && (val & line_mask(c, i))) *bits |= 1ul << i;
    return 0;
}

int mmio_set_none(gpio_chip*, unsigned int, int) { return 0; }

int mmio_set(gpio_chip* gc, unsigned int gpio, int val) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long mask = line_mask(c, gpio);
    // The shadow update and the register write must stay together; an interrupt that set another
    // line in between could have its change overwritten by the older value.
    irq_save_guard g;
    if (val) c->sdata |= mask;
    else c->sdata &= ~mask;
    c->write_reg(c->reg_dat, c->sdata);
    return 0;
}

// Writes just the one line's bit to either the set or the clear register. The other lines are not
// part of the write, so neither shadow nor guard is needed.
int mmio_set_with_clear(gpio_chip* gc, unsigned int gpio, int val) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long mask = line_mask(c, gpio);
    c->write_reg(val ? c->reg_set : c->reg_clr, mask);
    return 0;
}

int mmio_set_set(gpio_chip* gc, unsigned int gpio, int val) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long mask = line_mask(c, gpio);
    irq_save_guard g;
    if (val) c->sdata |= mask;
    else c->sdata &= ~mask;
    c->write_reg(c->reg_set, c->sdata);
    return 0;
}

void multiple_get_masks(mmio_gpio_chip* c, unsigned long* mask, unsigned long* bits, unsigned long* set_mask,
                        unsigned long* clear_mask) {
    *set_mask = 0;
    *clear_mask = 0;
    for (unsigned i = 0; i < c->bits; i++) {
        if (!((*mask >> i) & 1)) continue;
        if ((*bits >> i) & 1) *set_mask |= line_mask(c, i);
        else *clear_mask |= line_mask(c, i);
    }
}

void set_multiple_single_reg(mmio_gpio_chip* c, unsigned long* mask, unsigned long* bits, void* reg) {
    unsigned long set_mask, clear_mask;
    irq_save_guard g;
    multiple_get_masks(c, mask, bits, &set_mask, &clear_mask);
    c->sdata |= set_mask;
    c->sdata &= ~clear_mask;
    c->write_reg(reg, c->sdata);
}

int mmio_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    mmio_gpio_chip* c = to_mmio(gc);
    set_multiple_single_reg(c, mask, bits, c->reg_dat);
    return 0;
}

int mmio_set_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    mmio_gpio_chip* c = to_mmio(gc);
    set_multiple_single_reg(c, mask, bits, c->reg_set);
    return 0;
}

int mmio_set_multiple_with_clear(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long set_mask, clear_mask;
    multiple_get_masks(c, mask, bits, &set_mask, &clear_mask);
    if (set_mask) c->write_reg(c->reg_set, set_mask);
    if (clear_mask) c->write_reg(c->reg_clr, clear_mask);
    return 0;
}

int mmio_dir_in_noop(gpio_chip*, unsigned int) { return 0; }
int mmio_dir_in_err(gpio_chip*, unsigned int) { return -EINVAL; }
int mmio_dir_out_err(gpio_chip*, unsigned int, int) { return -EINVAL; }

int mmio_simple_dir_out(gpio_chip* gc, unsigned int gpio, int val) {
    gc->set(gc, gpio, val);
    return 0;
}

// The in register takes the complement of sdir, where 1 means output. A chip may have either
// register or both, and both are kept in step.
void mmio_write_dirs(mmio_gpio_chip* c) {
    if (c->reg_dir_out) c->write_reg(c->reg_dir_out, c->sdir);
    if (c->reg_dir_in) c->write_reg(c->reg_dir_in, ~c->sdir);
}

int mmio_dir_in(gpio_chip* gc, unsigned int gpio) {
    mmio_gpio_chip* c = to_mmio(gc);
    irq_save_guard g;
    c->sdir &= ~line_mask(c, gpio);
    mmio_write_dirs(c);
    return 0;
}

// Returns 0 for an output and 1 for an input. The shadow stands in when the direction register
// can't be read.
int mmio_get_dir(gpio_chip* gc, unsigned int gpio) {
    mmio_gpio_chip* c = to_mmio(gc);
    unsigned long mask = line_mask(c, gpio);
    if (c->dir_unreadable) return (c->sdir & mask) ? 0 : 1;
    if (c->reg_dir_out) return (c->read_reg(c->reg_dir_out) & mask) ? 0 : 1;
    if (c->reg_dir_in) return (c->read_reg(c->reg_dir_in) & mask) ? 1 : 0;
    return 1;
}

void mmio_dir_out_dir(mmio_gpio_chip* c, unsigned int gpio) {
    irq_save_guard g;
    c->sdir |= line_mask(c, gpio);
    mmio_write_dirs(c);
}

// Sets the value before the line starts to drive, so that it does not briefly put out its old
// level.
int mmio_dir_out_val_first(gpio_chip* gc, unsigned int gpio, int val) {
    gc->set(gc, gpio, val);
    mmio_dir_out_dir(to_mmio(gc), gpio);
    return 0;
}

// For chips flagged as not taking a value while the line is an input: there the direction has to
// change first.
int mmio_dir_out_dir_first(gpio_chip* gc, unsigned int gpio, int val) {
    mmio_dir_out_dir(to_mmio(gc), gpio);
    gc->set(gc, gpio, val);
    return 0;
}

int mmio_setup_accessors(mmio_gpio_chip* c, bool byte_be) {
    switch (c->bits) {
    case 8:
        c->read_reg = read8;
        c->write_reg = write8;
        return 0;
    case 16:
        c->read_reg = byte_be ? read16be : read16le;
        c->write_reg = byte_be ? write16be : write16le;
        return 0;
    case 32:
        c->read_reg = byte_be ? read32be : read32le;
        c->write_reg = byte_be ? write32be : write32le;
        return 0;
    default:
        pr_err("unsupported data width %u bits\n", c->bits);
        return -EINVAL;
    }
}
}  // namespace

extern "C" int mmio_gpio_init(mmio_gpio_chip* c, const mmio_gpio_config* cfg) {
    // Accepts 1, 2 or 4 bytes. The middle test refuses sizes that are not powers of two: 3 & 2 is
    // 2, so 3 fails, while 4 & 3 is 0.
    if (!cfg->sz || (cfg->sz & (cfg->sz - 1)) || cfg->sz > 4) return -EINVAL;
    gpio_chip* gc = &c->gc;
    c->bits = (unsigned)cfg->sz * 8;
    gc->parent = cfg->dev;
    gc->label = dev_name(cfg->dev);
    gc->base = -1;
    gc->request = mmio_request;
    c->be_bits = cfg->flags & MMIO_GPIO_BIG_ENDIAN;
    c->pinctrl = cfg->flags & MMIO_GPIO_PINCTRL_BACKEND;
    if (!gc->ngpio) {
        u32 ngpios = 0;
        if (cfg->dev->fwnode && !fwnode_property_read_u32(cfg->dev->fwnode, "ngpios", &ngpios) && ngpios)
            gc->ngpio = (u16)ngpios;
        else
            gc->ngpio = (u16)c->bits;
    }
    if (!cfg->dat) return -EINVAL;
    c->reg_dat = cfg->dat;
    c->reg_set = cfg->set;
    c->reg_clr = cfg->clr;
    // Separate set and clear registers come first, then a set register alone, then no output at
    // all; what remains writes its outputs through the data register.
    if (cfg->set && cfg->clr) {
        gc->set = mmio_set_with_clear;
        gc->set_multiple = mmio_set_multiple_with_clear;
    } else if (cfg->set && !cfg->clr) {
        gc->set = mmio_set_set;
        gc->set_multiple = mmio_set_set_multiple;
    } else if (cfg->flags & MMIO_GPIO_NO_OUTPUT) {
        gc->set = mmio_set_none;
        gc->set_multiple = nullptr;
    } else {
        gc->set = mmio_set;
        gc->set_multiple = mmio_set_multiple;
    }
    if (!(cfg->flags & MMIO_GPIO_UNREADABLE_REG_SET) && (cfg->flags & MMIO_GPIO_READ_OUTPUT_REG_SET)) {
        gc->get = mmio_get_set;
        // For be_bits chips no get_multiple is set here, since mmio_get_set_multiple does not
        // translate line order.
        if (!c->be_bits) gc->get_multiple = mmio_get_set_multiple;
    } else {
        gc->get = mmio_get;
        gc->get_multiple = mmio_get_multiple;
    }
    int ret = mmio_setup_accessors(c, cfg->flags & MMIO_GPIO_BIG_ENDIAN_BYTE_ORDER);
    if (ret) return ret;
    c->reg_dir_out = cfg->dirout;
    c->reg_dir_in = cfg->dirin;
    if (cfg->dirout || cfg->dirin) {
        gc->direction_output = (cfg->flags & MMIO_GPIO_NO_SET_ON_INPUT) ? mmio_dir_out_dir_first
                                                                        : mmio_dir_out_val_first;
        gc->direction_input = mmio_dir_in;
        gc->get_direction = mmio_get_dir;
    } else {
        gc->direction_output = (cfg->flags & MMIO_GPIO_NO_OUTPUT) ? mmio_dir_out_err : mmio_simple_dir_out;
        gc->direction_input = (cfg->flags & MMIO_GPIO_NO_INPUT) ? mmio_dir_in_err : mmio_dir_in_noop;
    }
    // Pin control has no back-end here: its free does nothing.
    c->sdata = c->read_reg(c->reg_dat);
    // The set register is the better start for the output shadow, since the data register shows
    // pin levels, which can differ from what was last written for lines that are inputs now.
    if (gc->set == mmio_set_set && !(cfg->flags & MMIO_GPIO_UNREADABLE_REG_SET)) c->sdata = c->read_reg(c->reg_set);
    if (cfg->flags & MMIO_GPIO_UNREADABLE_REG_DIR) c->dir_unreadable = true;
    if (c->dir_unreadable) {
        // With no way to read the directions, the shadow starts with all lines as inputs until one
        // is set to output.
        c->sdir = 0;
    } else if (c->reg_dir_out) {
        c->sdir = c->read_reg(c->reg_dir_out);
        // The out register is taken as the truth and the in register is brought into line with it.
        if (c->reg_dir_in) c->write_reg(c->reg_dir_in, ~c->sdir);
    } else if (c->reg_dir_in) {
        c->sdir = ~c->read_reg(c->reg_dir_in);
    }
    return 0;
}
