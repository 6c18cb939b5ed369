// The bit-banging I2C algorithm: start, repeated start, stop, address and
// data bytes with their acknowledge, driven through a bus driver's line
// callbacks with busy-wait delays; clock stretching when SCL can be read;
// an optional test of the lines when a bus is added.
#include "i2c-algo-bit.h"

#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

namespace {
int bit_test;  // "i2c_algo_bit.bit_test"

i2c_bit_lines* lines_of(i2c_bus_adapter* a) { return (i2c_bit_lines*)a->algo_data; }

void setsda(i2c_bit_lines* a, int v) { a->setsda(a->data, v); }
void setscl(i2c_bit_lines* a, int v) { a->setscl(a->data, v); }
int getsda(i2c_bit_lines* a) { return a->getsda(a->data); }
int getscl(i2c_bit_lines* a) { return a->getscl(a->data); }

void sdalo(i2c_bit_lines* a) {
    setsda(a, 0);
    udelay((unsigned)(a->udelay + 1) / 2);
}
void sdahi(i2c_bit_lines* a) {
    setsda(a, 1);
    udelay((unsigned)(a->udelay + 1) / 2);
}
void scllo(i2c_bit_lines* a) {
    setscl(a, 0);
    udelay((unsigned)a->udelay / 2);
}

// Raises SCL and waits for it: a slave may stretch the clock.
int sclhi(i2c_bit_lines* a) {
    setscl(a, 1);
    if (!a->getscl) goto done;
    {
        unsigned long start = jiffies;
        while (!getscl(a)) {
            if (time_after(jiffies, start + (unsigned long)a->timeout)) {
                if (getscl(a)) break;
                return -ETIMEDOUT;
            }
        }
    }
done:
    udelay((unsigned)a->udelay);
    return 0;
}

void i2c_start(i2c_bit_lines* a) {
    setsda(a, 0);
    udelay((unsigned)a->udelay);
    scllo(a);
}

void i2c_repstart(i2c_bit_lines* a) {
    sdahi(a);
    sclhi(a);
    setsda(a, 0);
    udelay((unsigned)a->udelay);
    scllo(a);
}

void i2c_stop(i2c_bit_lines* a) {
    sdalo(a);
    sclhi(a);
    setsda(a, 1);
    udelay((unsigned)a->udelay);
}

// 1 for an acknowledge, 0 for a NAK, or an error.
int bit_send_byte(i2c_bus_adapter* adap, unsigned char c) {
    i2c_bit_lines* a = lines_of(adap);
    for (int i = 7; i >= 0; i--) {
        setsda(a, (c >> i) & 1);
        udelay((unsigned)(a->udelay + 1) / 2);
        if (sclhi(a) < 0) return -ETIMEDOUT;
        scllo(a);
    }
    sdahi(a);
    if (sclhi(a) < 0) return -ETIMEDOUT;
    int ack = a->getsda ? !getsda(a) : 1;
    scllo(a);
    return ack;
}

int i2c_inb(i2c_bus_adapter* adap) {
    i2c_bit_lines* a = lines_of(adap);
    unsigned char indata = 0;
    sdahi(a);
    for (int i = 0; i < 8; i++) {
        if (sclhi(a) < 0) return -ETIMEDOUT;
        indata = (unsigned char)(indata << 1);
        if (getsda(a)) indata |= 0x01;
        setscl(a, 0);
        udelay(i == 7 ? (unsigned)a->udelay / 2 : (unsigned)a->udelay);
    }
    return indata;
}

int bit_try_address(i2c_bus_adapter* adap, unsigned char addr, int retries) {
    i2c_bit_lines* a = lines_of(adap);
    int ret = 0;
    for (int i = 0; i <= retries; i++) {
        ret = bit_send_byte(adap, addr);
        // A clock held low past the limit is no NAK: no retry helps.
        if (ret == 1 || ret < 0 || i == retries) break;
        i2c_stop(a);
        udelay((unsigned)a->udelay);
        cond_resched();
        i2c_start(a);
    }
    return ret;
}

int acknak(i2c_bus_adapter* adap, int is_ack) {
    i2c_bit_lines* a = lines_of(adap);
    if (is_ack) setsda(a, 0);
    udelay((unsigned)(a->udelay + 1) / 2);
    if (sclhi(a) < 0) {
        dev_err(&adap->dev, "readbytes: ack/nak timeout\n");
        return -ETIMEDOUT;
    }
    scllo(a);
    return 0;
}

int sendbytes(i2c_bus_adapter* adap, i2c_message* msg) {
    const unsigned char* temp = msg->buf;
    int count = msg->len, wrcount = 0;
    unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
    while (count > 0) {
        int retval = bit_send_byte(adap, *temp);
        if (retval > 0 || (nak_ok && retval == 0)) {
            count--;
            temp++;
            wrcount++;
        } else if (retval == 0) {
            dev_err(&adap->dev, "sendbytes: NAK bailout.\n");
            return -EIO;
        } else {
            dev_err(&adap->dev, "sendbytes: error %d\n", retval);
            return retval;
        }
    }
    return wrcount;
}

int readbytes(i2c_bus_adapter* adap, i2c_message* msg) {
    int rdcount = 0;
    unsigned char* temp = msg->buf;
    int count = msg->len;
    const unsigned flags = msg->flags;
    if (!lines_of(adap)->getsda) return -EOPNOTSUPP;
    while (count > 0) {
        int inval = i2c_inb(adap);
        if (inval < 0) return inval;
        *temp = (unsigned char)inval;
        rdcount++;
        if (rdcount == 1 && (flags & I2C_M_RECV_LEN)) {
            if (inval <= 0 || inval > I2C_SMBUS_BLOCK_MAX) {
                if (!(flags & I2C_M_NO_RD_ACK)) acknak(adap, 0);
                dev_err(&adap->dev, "readbytes: invalid block length (%d)\n", inval);
                return -EPROTO;
            }
            count += inval;
            msg->len = (u16)(msg->len + inval);
        }
        temp++;
        count--;
        if (!(flags & I2C_M_NO_RD_ACK)) {
            int ret = acknak(adap, count);
            if (ret) return ret;
        }
    }
    return rdcount;
}

int bit_doAddress(i2c_bus_adapter* adap, i2c_message* msg) {
    unsigned short flags = msg->flags;
    unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
    i2c_bit_lines* a = lines_of(adap);
    int retries = nak_ok ? 0 : adap->retries;
    if (flags & I2C_M_TEN) {
        unsigned char addr = (unsigned char)(0xf0 | ((msg->addr >> 7) & 0x06));
        int ret = bit_try_address(adap, addr, retries);
        if (ret != 1 && !nak_ok) {
            dev_err(&adap->dev, "died at extended address code\n");
            return -ENXIO;
        }
        ret = bit_send_byte(adap, (unsigned char)(msg->addr & 0xff));
        if (ret != 1 && !nak_ok) {
            dev_err(&adap->dev, "died at 2nd address code\n");
            return -ENXIO;
        }
        if (flags & I2C_M_RD) {
            i2c_repstart(a);
            addr |= 0x01;
            ret = bit_try_address(adap, addr, retries);
            if (ret != 1 && !nak_ok) {
                dev_err(&adap->dev, "died at repeated address code\n");
                return -EIO;
            }
        }
    } else {
        unsigned char addr = (unsigned char)(msg->addr << 1);
        if (flags & I2C_M_RD) addr |= 1;
        if (flags & I2C_M_REV_DIR_ADDR) addr ^= 1;
        int ret = bit_try_address(adap, addr, retries);
        if (ret < 0 && !nak_ok) return ret;
        if (ret != 1 && !nak_ok) return -ENXIO;
    }
    return 0;
}

int bit_xfer(i2c_bus_adapter* adap, i2c_message* msgs, int num) {
    i2c_bit_lines* a = lines_of(adap);
    int i, ret;
    if (a->pre_xfer) {
        ret = a->pre_xfer(adap);
        if (ret < 0) return ret;
    }
    i2c_start(a);
    for (i = 0; i < num; i++) {
        i2c_message* pmsg = &msgs[i];
        unsigned short nak_ok = pmsg->flags & I2C_M_IGNORE_NAK;
        if (!(pmsg->flags & I2C_M_NOSTART)) {
            if (i) {
                if (msgs[i - 1].flags & I2C_M_STOP) {
                    i2c_stop(a);
                    i2c_start(a);
                } else {
                    i2c_repstart(a);
                }
            }
            ret = bit_doAddress(adap, pmsg);
            if (ret != 0 && !nak_ok) goto bailout;
        }
        if (pmsg->flags & I2C_M_RD) {
            ret = readbytes(adap, pmsg);
            if (ret < pmsg->len) {
                if (ret >= 0) ret = -EIO;
                goto bailout;
            }
        } else {
            ret = sendbytes(adap, pmsg);
            if (ret < pmsg->len) {
                if (ret >= 0) ret = -EIO;
                goto bailout;
            }
        }
    }
    ret = i;
bailout:
    i2c_stop(a);
    if (a->post_xfer) a->post_xfer(adap);
    return ret;
}

int bit_xfer_atomic(i2c_bus_adapter* adap, i2c_message* msgs, int num) {
    if (!lines_of(adap)->can_do_atomic) dev_warn(&adap->dev, "not flagged for atomic transfers\n");
    return bit_xfer(adap, msgs, num);
}

u32 bit_func(i2c_bus_adapter*) {
    return I2C_FUNC_I2C | I2C_FUNC_NOSTART | I2C_FUNC_SMBUS_EMUL_ALL | I2C_FUNC_10BIT_ADDR |
           I2C_FUNC_PROTOCOL_MANGLING | I2C_FUNC_SMBUS_PEC;
}

const i2c_algorithm_ops i2c_bit_algo = {
    .xfer = bit_xfer,
    .xfer_atomic = bit_xfer_atomic,
    .functionality = bit_func,
};

const i2c_adapter_quirk_set i2c_bit_quirk_no_clk_stretch = {.flags = I2C_AQ_NO_CLK_STRETCH};

int test_bus(i2c_bus_adapter* i2c_adap) {
    i2c_bit_lines* adap = lines_of(i2c_adap);
    const char* name = i2c_adap->name;
    int scl, sda, ret;
    if (adap->pre_xfer) {
        ret = adap->pre_xfer(i2c_adap);
        if (ret < 0) return -ENODEV;
    }
    if (!adap->getsda) {
        pr_info("%s: SDA is write-only, testing not possible\n", name);
        goto done_ok;
    }
    if (!adap->getscl) pr_info("%s: SCL is write-only, testing not possible\n", name);
    sda = getsda(adap);
    scl = adap->getscl ? getscl(adap) : 1;
    if (!scl || !sda) {
        pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);
        goto bailout;
    }
    sdalo(adap);
    if (getsda(adap)) {
        pr_warn("%s: SDA stuck high!\n", name);
        goto bailout;
    }
    if (adap->getscl && !getscl(adap)) {
        pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
        goto bailout;
    }
    sdahi(adap);
    if (!getsda(adap)) {
        pr_warn("%s: SDA stuck low!\n", name);
        goto bailout;
    }
    if (adap->getscl && !getscl(adap)) {
        pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
        goto bailout;
    }
    scllo(adap);
    if (adap->getscl && getscl(adap)) {
        pr_warn("%s: SCL stuck high!\n", name);
        goto bailout;
    }
    if (!getsda(adap)) {
        pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
        goto bailout;
    }
    sclhi(adap);
    if (adap->getscl && !getscl(adap)) {
        pr_warn("%s: SCL stuck low!\n", name);
        goto bailout;
    }
    if (!getsda(adap)) {
        pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
        goto bailout;
    }
done_ok:
    if (adap->post_xfer) adap->post_xfer(i2c_adap);
    pr_info("%s: Test OK\n", name);
    return 0;
bailout:
    sdahi(adap);
    sclhi(adap);
    if (adap->post_xfer) adap->post_xfer(i2c_adap);
    return -ENODEV;
}
}  // namespace

module_param_named_prefix("i2c_algo_bit", bit_test, bit_test, int, 0444);

extern "C" int i2c_bit_register_numbered(i2c_bus_adapter* adap) {
    i2c_bit_lines* bit_adap = lines_of(adap);
    if (bit_test) {
        int ret = test_bus(adap);
        if (bit_test >= 2 && ret < 0) return -ENODEV;
    }
    adap->algo = &i2c_bit_algo;
    adap->retries = 3;
    if (!bit_adap->getscl) adap->quirks = &i2c_bit_quirk_no_clk_stretch;
    int ret = i2c_add_numbered_adapter(adap);
    if (ret < 0) return ret;
    if (!bit_adap->getsda) dev_warn(&adap->dev, "Not I2C compliant: can't read SDA\n");
    if (!bit_adap->getscl) dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
    if (!bit_adap->getsda || !bit_adap->getscl) dev_warn(&adap->dev, "Bus may be unreliable\n");
    return 0;
}
