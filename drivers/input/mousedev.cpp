// The mouse device: pointing devices as PS/2 mice.  Each matching input
// device gets "mouse%d"; "mice" (also the misc device "psaux") mixes all of
// them.  Readers get 3- or 4-byte packets; writers send PS/2 commands and
// get the answers a PS/2 mouse gives, with the sequences that switch to
// the wheel and five-button protocols.
#include <orvex/bitops.h>
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/miscdevice.h>
#include <orvex/moduleparam.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "input-core.h"

#define MOUSEDEV_MINOR_BASE 32
#define MOUSEDEV_MINORS 31
#define MOUSEDEV_MIX 63
#define INPUT_MAJOR 13

namespace {

unsigned xres = 1024, yres = 768, tap_time = 200;
module_param_named_prefix("mousedev", xres, xres, uint, 0644);
module_param_named_prefix("mousedev", yres, yres, uint, 0644);
module_param_named_prefix("mousedev", tap_time, tap_time, uint, 0644);

struct mousedev_hw_data {
    int dx, dy, dz;
    int x, y;
    int abs_event;
    unsigned long buttons;
};

struct mousedev_node {
    int open;
    input_binding handle;
    waitqueue_head wait;
    list_head client_list;
    spinlock_t client_lock;
    mutex mutex;
    device dev;
    cdev char_dev;
    bool exist;
    list_head mixdev_node;
    bool opened_by_mixdev;
    mousedev_hw_data packet;
    unsigned pkt_count;
    int old_x[4], old_y[4];
    int frac_dx, frac_dy;
    unsigned long touch;
    int (*open_device)(mousedev_node* m);
    void (*close_device)(mousedev_node* m);
};

enum mousedev_mode { MOUSEDEV_EMUL_PS2, MOUSEDEV_EMUL_IMPS, MOUSEDEV_EMUL_EXPS };

struct mousedev_motion {
    int dx, dy, dz;
    unsigned long buttons;
};

#define PACKET_QUEUE_LEN 16

struct mousedev_reader {
    fasync_entry* fasync;
    mousedev_node* mousedev;
    list_head node;
    mousedev_motion packets[PACKET_QUEUE_LEN];
    unsigned head, tail;
    spinlock_t packet_lock;
    int pos_x, pos_y;
    u8 ps2[6];
    bool ready;
    unsigned buffer;
    unsigned bufsiz;
    unsigned imexseq, impsseq;
    mousedev_mode mode;
    unsigned long last_buttons;
};

mousedev_node* mousedev_mix;
LIST_HEAD(mousedev_mix_list);

#define fx(i) (m->old_x[(m->pkt_count - (i)) & 3])
#define fy(i) (m->old_y[(m->pkt_count - (i)) & 3])

void touchpad_event(input_dev* dev, mousedev_node* m, unsigned code, int value) {
    int size, tmp;
    enum { FRACTION_DENOM = 128 };
    switch (code) {
    case ABS_X:
        fx(0) = value;
        if (m->touch && m->pkt_count >= 2) {
            size = dev->absinfo[ABS_X].maximum - dev->absinfo[ABS_X].minimum;
            if (size == 0) size = 256 * 2;
            tmp = ((value - fx(2)) * 256 * FRACTION_DENOM) / size;
            tmp += m->frac_dx;
            m->packet.dx = tmp / FRACTION_DENOM;
            m->frac_dx = tmp - m->packet.dx * FRACTION_DENOM;
        }
        break;
    case ABS_Y:
        fy(0) = value;
        if (m->touch && m->pkt_count >= 2) {
            size = dev->absinfo[ABS_X].maximum - dev->absinfo[ABS_X].minimum;
            if (size == 0) size = 256 * 2;
            tmp = -((value - fy(2)) * 256 * FRACTION_DENOM) / size;
            tmp += m->frac_dy;
            m->packet.dy = tmp / FRACTION_DENOM;
            m->frac_dy = tmp - m->packet.dy * FRACTION_DENOM;
        }
        break;
    }
}

void abs_event(input_dev* dev, mousedev_node* m, unsigned code, int value) {
    int min, max, size;
    switch (code) {
    case ABS_X:
        min = dev->absinfo[ABS_X].minimum;
        max = dev->absinfo[ABS_X].maximum;
        size = max - min;
        if (size == 0) size = (int)xres ? (int)xres : 1;
        value = value < min ? min : value > max ? max : value;
        m->packet.x = ((value - min) * (int)xres) / size;
        m->packet.abs_event = 1;
        break;
    case ABS_Y:
        min = dev->absinfo[ABS_Y].minimum;
        max = dev->absinfo[ABS_Y].maximum;
        size = max - min;
        if (size == 0) size = (int)yres ? (int)yres : 1;
        value = value < min ? min : value > max ? max : value;
        m->packet.y = (int)yres - ((value - min) * (int)yres) / size;
        m->packet.abs_event = 1;
        break;
    }
}

void rel_event(mousedev_node* m, unsigned code, int value) {
    switch (code) {
    case REL_X: m->packet.dx += value; break;
    case REL_Y: m->packet.dy -= value; break;
    case 8: m->packet.dz -= value; break;
    }
}

void key_event(mousedev_node* m, unsigned code, int value) {
    int index;
    switch (code) {
    case 330: case 256: case 272: index = 0; break;
    case 331: case 257: case 273: index = 1; break;
    case 332: case 258: case 274: case 277: index = 2; break;
    case 259: case 275: case 278: index = 3; break;
    case 260: case 276: index = 4; break;
    default: return;
    }
    if (value) {
        m->packet.buttons |= 1ul << index;
        __atomic_fetch_or(&mousedev_mix->packet.buttons, 1ul << index, __ATOMIC_SEQ_CST);
    } else {
        m->packet.buttons &= ~(1ul << index);
        __atomic_fetch_and(&mousedev_mix->packet.buttons, ~(1ul << index), __ATOMIC_SEQ_CST);
    }
}

void notify_readers(mousedev_node* m, const mousedev_hw_data* packet) {
    bool wake = false;
    rcu_read_lock();
    mousedev_reader* client;
    list_for_each_entry(client, &m->client_list, node) {
        {
            spinlock_guard g(&client->packet_lock);
            mousedev_motion* p = &client->packets[client->head];
            if (client->ready && p->buttons != m->packet.buttons) {
                unsigned new_head = (client->head + 1) % PACKET_QUEUE_LEN;
                if (new_head != client->tail) {
                    p = &client->packets[client->head = new_head];
                    memset(p, 0, sizeof(*p));
                }
            }
            if (packet->abs_event) {
                p->dx += packet->x - client->pos_x;
                p->dy += packet->y - client->pos_y;
                client->pos_x = packet->x;
                client->pos_y = packet->y;
            }
            client->pos_x += packet->dx;
            client->pos_x = client->pos_x < 0 ? 0 : client->pos_x >= (int)xres ? (int)xres : client->pos_x;
            client->pos_y += packet->dy;
            client->pos_y = client->pos_y < 0 ? 0 : client->pos_y >= (int)yres ? (int)yres : client->pos_y;
            p->dx += packet->dx;
            p->dy += packet->dy;
            p->dz += packet->dz;
            p->buttons = m->packet.buttons;
            if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons) client->ready = true;
        }
        if (client->ready) {
            kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
            wake = true;
        }
    }
    rcu_read_unlock();
    if (wake) wake_up_interruptible(&m->wait);
}

void touchpad_touch(mousedev_node* m, int value) {
    if (!value) {
        if (m->touch && time_before(jiffies, m->touch + tap_time)) {
            // A tap: a click of the left button without motion.
            m->packet.buttons |= 1;
            __atomic_fetch_or(&mousedev_mix->packet.buttons, 1ul, __ATOMIC_SEQ_CST);
            notify_readers(m, &mousedev_mix->packet);
            notify_readers(mousedev_mix, &mousedev_mix->packet);
            m->packet.buttons &= ~1ul;
            __atomic_fetch_and(&mousedev_mix->packet.buttons, ~1ul, __ATOMIC_SEQ_CST);
        }
        m->touch = m->pkt_count = 0;
        m->frac_dx = m->frac_dy = 0;
    } else if (!m->touch) {
        m->touch = jiffies ? jiffies : 1;
    }
}

void mousedev_event(input_binding* handle, unsigned type, unsigned code, int value) {
    auto* m = (mousedev_node*)handle->priv;
    input_dev* dev = handle->dev;
    switch (type) {
    case EV_ABS:
        if (input_test_bit(288, dev->keybit)) return;  // joysticks
        if (input_test_bit(325, dev->keybit)) touchpad_event(dev, m, code, value);
        else abs_event(dev, m, code, value);
        break;
    case EV_REL: rel_event(m, code, value); break;
    case EV_KEY:
        if (value == 2) break;
        if (code == 330 && input_test_bit(325, dev->keybit)) touchpad_touch(m, value);
        else key_event(m, code, value);
        break;
    case EV_SYN:
        if (code == SYN_REPORT) {
            if (m->touch) {
                m->pkt_count++;
                fx(0) = fx(1);
                fy(0) = fy(1);
            }
            notify_readers(m, &m->packet);
            notify_readers(mousedev_mix, &m->packet);
            m->packet.dx = m->packet.dy = m->packet.dz = 0;
            m->packet.abs_event = 0;
        }
        break;
    }
}

int mousedev_open_device(mousedev_node* m) {
    int retval = mutex_lock_interruptible(&m->mutex);
    if (retval) return retval;
    if (!m->exist) retval = -ENODEV;
    else if (!m->open++) {
        retval = input_open_device(&m->handle);
        if (retval) m->open--;
    }
    mutex_unlock(&m->mutex);
    return retval;
}

void mousedev_close_device(mousedev_node* m) {
    mutex_lock(&m->mutex);
    if (m->exist && !--m->open) input_close_device(&m->handle);
    mutex_unlock(&m->mutex);
}

int mixdev_open_devices(mousedev_node* mix) {
    int error = mutex_lock_interruptible(&mix->mutex);
    if (error) return error;
    if (!mix->open++) {
        mousedev_node* m;
        list_for_each_entry(m, &mousedev_mix_list, mixdev_node) {
            if (!m->opened_by_mixdev && !mousedev_open_device(m)) m->opened_by_mixdev = true;
        }
    }
    mutex_unlock(&mix->mutex);
    return 0;
}

void mixdev_close_devices(mousedev_node* mix) {
    mutex_lock(&mix->mutex);
    if (!--mix->open) {
        mousedev_node* m;
        list_for_each_entry(m, &mousedev_mix_list, mixdev_node) {
            if (m->opened_by_mixdev) {
                m->opened_by_mixdev = false;
                mousedev_close_device(m);
            }
        }
    }
    mutex_unlock(&mix->mutex);
}

int mousedev_open(inode* i, file* f);
int mousedev_release(inode*, file* f) {
    auto* client = (mousedev_reader*)f->private_data;
    mousedev_node* m = client->mousedev;
    {
        spinlock_guard g(&m->client_lock);
        list_del(&client->node);
    }
    synchronize_rcu();
    kfree(client);
    m->close_device(m);
    return 0;
}

// Builds the next packet of `client` into its reply buffer.
void packet(mousedev_reader* client, u8* ps2) {
    mousedev_motion* p = &client->packets[client->tail];
    auto clamp = [](int v, int lim) { return v < -lim ? -lim : v > lim ? lim : v; };
    int dx = clamp(p->dx, 127), dy = clamp(p->dy, 127);
    p->dx -= dx;
    p->dy -= dy;
    ps2[0] = (u8)(0x08 | ((dx >> 7) & 0x10) | ((dy >> 6) & 0x20) | (p->buttons & 0x07));
    ps2[1] = (u8)dx;
    ps2[2] = (u8)dy;
    switch (client->mode) {
    case MOUSEDEV_EMUL_EXPS: {
        int dz = clamp(p->dz, 7);
        p->dz -= dz;
        ps2[3] = (u8)((dz & 0x0f) | ((p->buttons & 0x18) << 1));
        client->bufsiz = 4;
        break;
    }
    case MOUSEDEV_EMUL_IMPS: {
        int dz = clamp(p->dz, 127);
        p->dz -= dz;
        ps2[0] |= (u8)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        ps2[3] = (u8)dz;
        client->bufsiz = 4;
        break;
    }
    default:
        p->dz = 0;
        ps2[0] |= (u8)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        client->bufsiz = 3;
        break;
    }
    if (!p->dx && !p->dy && !p->dz) {
        if (client->tail == client->head) {
            client->ready = false;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
        }
    }
}

void generate_response(mousedev_reader* client, int command) {
    client->ps2[0] = 0xfa;  // ACK
    switch (command) {
    case 0xeb:
        packet(client, &client->ps2[1]);
        client->bufsiz++;
        break;
    case 0xf2:
        client->ps2[1] = client->mode == MOUSEDEV_EMUL_EXPS ? 4 : client->mode == MOUSEDEV_EMUL_IMPS ? 3 : 0;
        client->bufsiz = 2;
        break;
    case 0xe9:
        client->ps2[1] = 0x60;
        client->ps2[2] = 3;
        client->ps2[3] = 200;
        client->bufsiz = 4;
        break;
    case 0xff:
        client->impsseq = client->imexseq = 0;
        client->mode = MOUSEDEV_EMUL_PS2;
        client->ps2[1] = 0xaa;
        client->ps2[2] = 0x00;
        client->bufsiz = 3;
        break;
    default: client->bufsiz = 1; break;
    }
    client->buffer = client->bufsiz;
}

long mousedev_write(file* f, user_ptr<const char> buffer, size_t count, s64*) {
    static const u8 mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
    static const u8 mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
    auto* client = (mousedev_reader*)f->private_data;
    for (size_t i = 0; i < count; i++) {
        u8 c;
        if (copy_from_user(&c, buffer + i, 1)) return -EFAULT;
        spinlock_irq_guard g(&client->packet_lock);
        if (c == mousedev_imex_seq[client->imexseq]) {
            if (++client->imexseq == sizeof mousedev_imex_seq) {
                client->imexseq = 0;
                client->mode = MOUSEDEV_EMUL_EXPS;
            }
        } else {
            client->imexseq = 0;
        }
        if (c == mousedev_imps_seq[client->impsseq]) {
            if (++client->impsseq == sizeof mousedev_imps_seq) {
                client->impsseq = 0;
                client->mode = MOUSEDEV_EMUL_IMPS;
            }
        } else {
            client->impsseq = 0;
        }
        generate_response(client, c);
    }
    kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
    wake_up_interruptible(&client->mousedev->wait);
    return (long)count;
}

long mousedev_read(file* f, user_ptr<char> buffer, size_t count, s64*) {
    auto* client = (mousedev_reader*)f->private_data;
    mousedev_node* m = client->mousedev;
    if (!client->ready && !client->buffer && m->exist && (f->open_flags & O_NONBLOCK)) return -EAGAIN;
    int retval = wait_event_interruptible(m->wait, !m->exist || client->ready || client->buffer);
    if (retval) return retval;
    if (!m->exist) return -ENODEV;
    u8 data[sizeof client->ps2];
    {
        spinlock_irq_guard g(&client->packet_lock);
        if (!client->buffer && client->ready) {
            packet(client, client->ps2);
            client->buffer = client->bufsiz;
        }
        if (count > client->buffer) count = client->buffer;
        memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
        client->buffer -= (unsigned)count;
    }
    if (copy_to_user(buffer, data, count)) return -EFAULT;
    return (long)count;
}

u32 mousedev_poll(file* f, poll_table* wait) {
    auto* client = (mousedev_reader*)f->private_data;
    mousedev_node* m = client->mousedev;
    poll_wait(f, &m->wait, wait);
    u32 mask = m->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->ready || client->buffer) mask |= POLLIN | POLLRDNORM;
    return mask;
}

int mousedev_fasync(int fd, file* f, int on) {
    auto* client = (mousedev_reader*)f->private_data;
    return fasync_helper(fd, f, on, &client->fasync);
}

const file_ops mousedev_fops = {
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .fasync = mousedev_fasync,
};

int mousedev_open(inode* i, file* f) {
    mousedev_node* m = DEVT_MAJOR(i->i_devnum) == 10 ? mousedev_mix
                                                      : container_of((cdev*)i->i_special, mousedev_node, char_dev);
    auto* client = (mousedev_reader*)kzalloc(sizeof(mousedev_reader), GFP_KERNEL);
    if (!client) return -ENOMEM;
    spin_lock_init(&client->packet_lock);
    client->pos_x = (int)xres / 2;
    client->pos_y = (int)yres / 2;
    client->mousedev = m;
    {
        spinlock_guard g(&m->client_lock);
        list_add_tail(&client->node, &m->client_list);
    }
    int error = m->open_device(m);
    if (error) {
        {
            spinlock_guard g(&m->client_lock);
            list_del(&client->node);
        }
        synchronize_rcu();
        kfree(client);
        return error;
    }
    f->private_data = client;
    stream_open(i, f);
    return 0;
}

void mousedev_free(device* dev) {
    mousedev_node* m = container_of(dev, mousedev_node, dev);
    if (m->handle.dev) input_put_device(m->handle.dev);
    kfree(m);
}

void mousedev_hangup(mousedev_node* m) {
    {
        spinlock_guard g(&m->client_lock);
        mousedev_reader* client;
        list_for_each_entry(client, &m->client_list, node) kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
    }
    wake_up_interruptible(&m->wait);
}

static void mousedev_cleanup_node(void* p);
void mousedev_cleanup(mousedev_node* m) {
    mutex_lock(&m->mutex);
    m->exist = false;
    mutex_unlock(&m->mutex);
    mousedev_hangup(m);
    if (m->open) input_close_device(&m->handle);
}
static void mousedev_cleanup_node(void* p) { mousedev_cleanup((mousedev_node*)p); }

int mixdev_add_device(mousedev_node* m) {
    int retval = mutex_lock_interruptible(&mousedev_mix->mutex);
    if (retval) return retval;
    if (mousedev_mix->open) {
        retval = mousedev_open_device(m);
        if (retval) goto out;
        m->opened_by_mixdev = true;
    }
    get_device(&m->dev);
    list_add_tail(&m->mixdev_node, &mousedev_mix_list);
out:
    mutex_unlock(&mousedev_mix->mutex);
    return retval;
}

void mixdev_remove_device(mousedev_node* m) {
    mutex_lock(&mousedev_mix->mutex);
    if (m->opened_by_mixdev) {
        m->opened_by_mixdev = false;
        mousedev_close_device(m);
    }
    list_del_init(&m->mixdev_node);
    mutex_unlock(&mousedev_mix->mutex);
    put_device(&m->dev);
}

mousedev_node* mousedev_create(input_dev* dev, input_listener* handler, bool mixdev) {
    int minor = mixdev ? input_minor_get(MOUSEDEV_MIX, 1, false)
                       : input_minor_get(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
    if (minor < 0) {
        if (mixdev) pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
        else pr_err("mousedev: failed to reserve new minor: %d\n", minor);
        return (mousedev_node*)ERR_PTR(minor);
    }
    auto* m = (mousedev_node*)kzalloc(sizeof(mousedev_node), GFP_KERNEL);
    if (!m) {
        input_minor_put((unsigned)minor);
        return (mousedev_node*)ERR_PTR(-ENOMEM);
    }
    INIT_LIST_HEAD(&m->client_list);
    INIT_LIST_HEAD(&m->mixdev_node);
    spin_lock_init(&m->client_lock);
    mutex_init(&m->mutex);
    init_waitqueue_head(&m->wait);
    if (mixdev) {
        dev_set_name(&m->dev, "mice");
        m->open_device = mixdev_open_devices;
        m->close_device = mixdev_close_devices;
    } else {
        int dev_no = minor < MOUSEDEV_MIX ? minor - MOUSEDEV_MINOR_BASE : minor;
        dev_set_name(&m->dev, "mouse%d", dev_no);
        m->open_device = mousedev_open_device;
        m->close_device = mousedev_close_device;
    }
    m->exist = true;
    if (!mixdev) {
        get_device(&dev->dev);
        m->handle.dev = dev;
        m->handle.name = dev_name(&m->dev);
        m->handle.handler = handler;
        m->handle.priv = m;
    }
    m->dev.dev_class = &input_class;
    if (dev) m->dev.parent = &dev->dev;
    m->dev.devt = ((u32)INPUT_MAJOR << 20) | (u32)minor;
    m->dev.release = mousedev_free;
    device_initialize(&m->dev);
    int error = input_node_add(&m->dev, &m->char_dev, &mousedev_fops, mixdev ? nullptr : &m->handle,
                               mousedev_cleanup_node, m);
    if (error) {
        put_device(&m->dev);
        input_minor_put((unsigned)minor);
        return (mousedev_node*)ERR_PTR(error);
    }
    return m;
}

void mousedev_destroy(mousedev_node* m) {
    input_node_remove(&m->dev, &m->char_dev, m != mousedev_mix ? &m->handle : nullptr, mousedev_cleanup_node, m);
}

int mousedev_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    mousedev_node* m = mousedev_create(dev, handler, false);
    if (IS_ERR(m)) return (int)PTR_ERR(m);
    int error = mixdev_add_device(m);
    if (error) {
        mousedev_destroy(m);
        return error;
    }
    return 0;
}

void mousedev_disconnect(input_binding* handle) {
    auto* m = (mousedev_node*)handle->priv;
    mixdev_remove_device(m);
    mousedev_destroy(m);
}

// Filled at start-up: relative mice, wheels, touch screens, touchpads, tablets.
input_dev_match_id mousedev_ids[6];

void mousedev_fill_ids() {
    const unsigned m = INPUT_DEVICE_ID_MATCH_EVBIT;
    struct {
        unsigned flags, ev, key;
        unsigned rel[1], abs[4];
    } rows[] = {  // absolute codes of 99: none
        {m | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_RELBIT, EV_REL, 272, {1u << REL_X | 1u << REL_Y},
         {99, 99, 99, 99}},
        {m | INPUT_DEVICE_ID_MATCH_RELBIT, EV_REL, 0, {1u << 8}, {99, 99, 99, 99}},
        {m | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT, EV_ABS, 330, {}, {ABS_X, ABS_Y, 99, 99}},
        {m | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT, EV_ABS, 325, {}, {ABS_X, ABS_Y, 24, 28}},
        {m | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT, EV_ABS, 272, {}, {ABS_X, ABS_Y, 99, 99}},
    };
    for (unsigned i = 0; i < 5; i++) {
        input_dev_match_id& id = mousedev_ids[i];
        id.flags = rows[i].flags;
        input_set_bit(EV_KEY, id.evbit);
        input_set_bit(rows[i].ev, id.evbit);
        if (rows[i].key) input_set_bit(rows[i].key, id.keybit);
        id.relbit[0] = rows[i].rel[0];
        for (unsigned a : rows[i].abs)
            if (a < ABS_CNT) input_set_bit(a, id.absbit);
    }
}

input_listener mousedev_handler = {
    .event = mousedev_event,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
};

miscdevice psaux_mouse = {.minor = 1, .name = "psaux", .fops = &mousedev_fops};

int mousedev_init() {
    mousedev_fill_ids();
    mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
    if (IS_ERR(mousedev_mix)) return (int)PTR_ERR(mousedev_mix);
    int error = input_register_handler(&mousedev_handler);
    if (error) {
        mousedev_destroy(mousedev_mix);
        return error;
    }
    error = misc_register(&psaux_mouse);
    if (error) pr_warn("mousedev: could not register psaux device, error: %d\n", error);
    pr_info("mousedev: PS/2 mouse device common for all mice\n");
    return 0;
}

}  // namespace

device_initcall(mousedev_init);
