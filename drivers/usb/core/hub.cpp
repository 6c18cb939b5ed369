// The hub driver "hub" and enumeration: hubs (root hubs included) are
// watched through their status-change endpoint; port changes are handled
// on "usb_hub_wq": connections are debounced, ports reset, devices
// addressed, described, registered, and disconnected again.
#include <orvex/bitops.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kernfs.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/usb_hcd.h>

#include "hub.h"
#include "usb_internal.h"

// Port trouble travels as bits: the status URB's completion ORs them into event_bits and queues
// the hub's work item, whose handler passes marked ports to port_event. A changed connection goes
// on to hub_port_connect, which creates a device, has usb_hub_port_init reset, address and
// describe it, and registers it. A reset of a known device uses the same usb_hub_port_init and,
// when the device proves changed, sets change_bits and kicks the work again. Queued work holds a
// reference on the hub record. usb_device_state_lock covers state changes and the child pointers
// of the ports.
DEFINE_SPINLOCK(usb_device_state_lock);
static workqueue_struct* hub_wq;
// Count of bound high-speed hubs, raised in probe and lowered in disconnect. hub_port_connect asks
// a full-speed device for its qualifier only while this is nonzero, since otherwise there is no
// better hub to suggest.
int usb_hub_highspeed_hubs;

// Swaps the order of the two enumeration schemes for ports without a quirk of their own;
// use_new_scheme combines it with the attempt number.
static bool old_scheme_first;
module_param_named_prefix("usbcore", old_scheme_first, old_scheme_first, bool, 0644);
// With this set, attempts 2 and 3 of an enumeration use the other scheme than attempts 0 and 1;
// cleared, one scheme serves the whole series.
static bool use_both_schemes = true;
module_param_named_prefix("usbcore", use_both_schemes, use_both_schemes, bool, 0644);
static int initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param_named_prefix("usbcore", initial_descriptor_timeout, initial_descriptor_timeout, int, 0644);
// Cycle the port indicators of hubs that have them.
static bool blinkenlights;
module_param_named_prefix("usbcore", blinkenlights, blinkenlights, bool, 0444);

// Handed to queue_delayed_work as it stands, so it counts jiffies.
#define LED_CYCLE_PERIOD 666
// Port indicator modes of the hub record.
enum {
    // Each blinking mode is a pair: usb_hub_led_work applies one half and stores the other, so the
    // stored mode is what the next step will show.
    INDICATOR_AUTO = 0, INDICATOR_CYCLE, INDICATOR_GREEN_BLINK, INDICATOR_GREEN_BLINK_OFF, INDICATOR_AMBER_BLINK,
    INDICATOR_AMBER_BLINK_OFF, INDICATOR_ALT_BLINK, INDICATOR_ALT_BLINK_OFF
};
// LED selectors of PORT_INDICATOR.
enum { HUB_LED_AUTO = 0, HUB_LED_AMBER = 1, HUB_LED_GREEN = 2, HUB_LED_OFF = 3 };

// A connection has to hold for HUB_DEBOUNCE_STABLE ms, sampled at steps of HUB_DEBOUNCE_STEP ms:
// 100 / 25 makes four matching samples in a row after the one that set the reference.
#define HUB_DEBOUNCE_TIMEOUT 2000
#define HUB_DEBOUNCE_STEP 25
#define HUB_DEBOUNCE_STABLE 100
// Two nested budgets: a round of enumeration may call hub_port_reset more than once, and each such
// call sends up to PORT_RESET_TRIES resets.
#define PORT_RESET_TRIES 5
#define PORT_INIT_TRIES 4
// Milliseconds before the port status is first read after a reset request. usb_hub_port_init picks
// the root, short or long value, and hub_port_reset changes to the long one once a try has failed.
#define HUB_ROOT_RESET_TIME 60
#define HUB_SHORT_RESET_TIME 10
#define HUB_LONG_RESET_TIME 200
// Bound on the waits added up in hub_port_wait_reset. It is tested after a status read, so the
// last wait can run past it.
#define HUB_RESET_TIMEOUT 800
#define HUB_BH_RESET_TIME 50

static void usb_hub_event(work_item* work);
static void hub_port_connect(usb_hub_rec* hub, int port1, u16 portstatus, u16 portchange);

static inline usb_hub_rec* hub_of_intf(usb_interface* intf) { return (usb_hub_rec*)usb_get_intfdata(intf); }

// Null for a device that is no working hub. hub_configure sets maxchild once the ports exist and
// usb_hub_disconnect zeroes it, so the test also hides a hub that is on its way out. Callers must
// be ready for null.
usb_hub_rec* usb_hub_of(usb_device* hdev) {
    if (!hdev || !hdev->actconfig || !hdev->maxchild) return nullptr;
    return hub_of_intf(hdev->actconfig->interface[0]);
}

// Ports are numbered from 1 while the ports array starts at 0. A number outside 1 to maxchild
// gives null, as does an empty port. No reference is taken for the caller.
usb_device* usb_hub_port_child(usb_device* hdev, int port1) {
    usb_hub_rec* hub = usb_hub_of(hdev);
    if (!hub || port1 < 1 || port1 > hdev->maxchild) return nullptr;
    return hub->ports[port1 - 1]->child;
}

// The record can outlive the disconnect: probe holds the first reference, and a queued events item
// or an activation in progress holds one more.
void hub_get(usb_hub_rec* hub) { atomic_inc(&hub->kref); }
// The last put also drops the references on the device and the interface that probe took, so a
// caller must not touch the hub, nor a device it reached only through the hub, afterwards.
void hub_put(usb_hub_rec* hub) {
    if (atomic_dec_return(&hub->kref) != 0) return;
    usb_put_dev(hub->hdev);
    usb_put_intf(to_usb_interface(hub->intfdev));
    kfree(hub);
}

// The reference is taken before queueing because the work may run and drop it at once. When
// queue_work reports that the item was already queued, that earlier queueing has its own reference
// and this one is given back. A disconnected hub gets no new work.
static void kick_hub_wq(usb_hub_rec* hub) {
    if (hub->disconnected || work_pending(&hub->events)) return;
    hub_get(hub);
    if (!queue_work(hub_wq, &hub->events)) hub_put(hub);
}

void usb_hub_kick(usb_device* hdev) {
    usb_hub_rec* hub = usb_hub_of(hdev);
    if (hub) kick_hub_wq(hub);
}

// --- device states ------------------------------------------------------------------

static void recursively_mark_notattached(usb_device* udev) {
    // Runs under usb_device_state_lock, taken by usb_device_set_state, which keeps the child
    // pointers still. The recursion is bounded because usb_hub_probe refuses hubs at level 6.
    usb_hub_rec* hub = usb_hub_of(udev);
    if (hub)
        for (int i = 0; i < udev->maxchild; ++i)
            if (hub->ports[i]->child) recursively_mark_notattached(hub->ports[i]->child);
    udev->state = USB_STATE_NOTATTACHED;
}

// NOTATTACHED is final: once a device has it, later calls change nothing, so a slow enumeration
// step cannot bring a lost device back to life. Setting it also marks the devices below.
void usb_device_set_state(usb_device* udev, u32 new_state) {
    spinlock_irqsave_guard g(&usb_device_state_lock);
    if (udev->state == USB_STATE_NOTATTACHED) return;
    if (new_state == USB_STATE_NOTATTACHED) {
        recursively_mark_notattached(udev);
    } else {
        udev->state = new_state;
    }
    // The port keeps a copy of its device's state and signals the change on its kernfs node. Only
    // the port of udev itself is updated, not the ports of the subtree marked above.
    if (udev->parent) {
        usb_hub_rec* hub = usb_hub_of(udev->parent);
        if (hub && udev->portnum >= 1 && udev->portnum <= udev->parent->maxchild) {
            usb_port* port = hub->ports[udev->portnum - 1];
            port->state = udev->state;
            if (port->state_kn) kernfs_node_notify_change(port->state_kn);
        }
    }
}

// --- hub requests -----------------------------------------------------------------------

static int get_hub_descriptor(usb_device* hdev, usb_hub_descriptor* desc) {
    bool ss = hub_is_superspeed(hdev);
    int ret = -EINVAL;
    // Three tries, since a short or failed answer is simply asked for again. A SuperSpeed hub has
    // to return its fixed size exactly; other hubs return a length that depends on their port
    // count.
    for (int i = 0; i < 3; ++i) {
        ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), 6, USB_DIR_IN | 0x20,
                              (u16)((ss ? USB_DT_SS_HUB : USB_DT_HUB) << 8), 0, desc,
                              ss ? USB_DT_SS_HUB_SIZE : sizeof(usb_hub_descriptor), USB_CTRL_GET_TIMEOUT);
        if (ss) {
            if (ret == USB_DT_SS_HUB_SIZE) return ret;
        } else if (ret >= 9) {
            // After 7 fixed bytes comes a bitmap with one bit per port and a reserved bit 0. A
            // 7-port hub needs 7 + 1 = 8 bytes, a 16-port hub 7 + 3 = 10. A shorter answer leaves
            // bitmap bytes unread and is refused without another try.
            if (ret < 7 + (desc->bNbrPorts / 8 + 1)) return -EMSGSIZE;
            return ret;
        }
    }
    return -EINVAL;
}

// Addressed to the hub itself, while the port requests below name one port through the index.
static int clear_hub_feature(usb_device* hdev, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), 1, 0x20, (u16)feature, 0, nullptr, 0, 1000);
}
int usb_clear_port_feature(usb_device* hdev, int port1, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), 1, 0x23, (u16)feature, (u16)port1, nullptr, 0, 1000);
}
static int set_port_feature(usb_device* hdev, int port1, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), 3, 0x23, (u16)feature, (u16)port1, nullptr, 0, 1000);
}
// The link state goes in the high byte of the port index.
static int set_port_link_state(usb_device* hdev, int port1, unsigned link_state) {
    // Port 2 and link state 3 give the index 0x0302. The caller passes the state as a small
    // number, not in its position within the port status.
    return set_port_feature(hdev, (int)(link_state << 8) | port1, USB_PORT_FEAT_LINK_STATE);
}

// The selector shares the index with the port: green on port 3 is 2 << 8 | 3 = 0x0203. The result
// is ignored, as a failed indicator does not affect the port's work.
static void set_port_led(usb_hub_rec* hub, int port1, int selector) {
    usb_control_msg(hub->hdev, usb_sndctrlpipe(hub->hdev, 0), 3, 0x23, USB_PORT_FEAT_INDICATOR,
                    (u16)(selector << 8 | port1), nullptr, 0, 1000);
}

// One step of the port indicators: blinking ports turn their LED on or off,
// a port in cycle mode goes back to automatic; when nothing blinks and the
// indicators cycle, the next port lights green.
static void usb_hub_led_work(work_item* work) {
    usb_hub_rec* hub = container_of(work, usb_hub_rec, leds.work);
    usb_device* hdev = hub->hdev;
    // Returning without queueing again ends the blinking; usb_hub_activate or hub_blink_port can
    // start it anew.
    if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing) return;
    // The port lit by the previous step, or -1 when there is none; from -1 the increment below
    // begins at port 1.
    int cursor = -1;
    bool changed = false;
    for (int i = 0; i < hdev->maxchild; ++i) {
        int selector, mode;
        switch (hub->indicator[i]) {
        case INDICATOR_CYCLE: cursor = i; selector = HUB_LED_AUTO; mode = INDICATOR_AUTO; break;
        case INDICATOR_GREEN_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_GREEN_BLINK_OFF; break;
        case INDICATOR_GREEN_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_GREEN_BLINK; break;
        case INDICATOR_AMBER_BLINK: selector = HUB_LED_AMBER; mode = INDICATOR_AMBER_BLINK_OFF; break;
        case INDICATOR_AMBER_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_AMBER_BLINK; break;
        case INDICATOR_ALT_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_ALT_BLINK_OFF; break;
        case INDICATOR_ALT_BLINK_OFF: selector = HUB_LED_AMBER; mode = INDICATOR_ALT_BLINK; break;
        // Ports in automatic mode are left to the hub's own control.
        default: continue;
        }
        // A port leaving cycle mode does not count as a change, so the block below may light its
        // successor. A blinking port does count and holds the cycle up.
        if (selector != HUB_LED_AUTO) changed = true;
        set_port_led(hub, i + 1, selector);
        hub->indicator[i] = (u8)mode;
    }
    if (!changed && blinkenlights && hdev->maxchild) {
        // On a 4-port hub cursor 3 becomes (3 + 1) % 4 = 0, so port 1 follows port 4.
        cursor = (cursor + 1) % hdev->maxchild;
        set_port_led(hub, cursor + 1, HUB_LED_GREEN);
        hub->indicator[cursor] = INDICATOR_CYCLE;
        changed = true;
    }
    // With nothing blinking and nothing lit no further step is queued, and the work rests until
    // someone starts it again.
    if (changed) queue_delayed_work(system_power_efficient_wq, &hub->leds, LED_CYCLE_PERIOD);
}

static int hub_hub_status(usb_device* hdev, u8* data) {
    // The starting value is one of the two that are retried, so the loop body runs at least once.
    // Timeouts and stalls are asked again, five tries in all; another result, good or bad, ends
    // the loop.
    int status = -ETIMEDOUT;
    for (int i = 0; i < 5 && (status == -ETIMEDOUT || status == -EPIPE); ++i)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), 0, USB_DIR_IN | 0x20, 0, 0, data, 4,
                                 USB_CTRL_GET_TIMEOUT);
    return status;
}

static int hub_ext_port_status(usb_hub_rec* hub, int port1, u16* status, u16* change) {
    // status_mutex covers the shared hub->status buffer from the transfer until both halves are
    // copied out.
    mutex_lock(&hub->status_mutex);
    int ret = -ETIMEDOUT;
    for (int i = 0; i < 5 && (ret == -ETIMEDOUT || ret == -EPIPE); ++i)
        ret = usb_control_msg(hub->hdev, usb_rcvctrlpipe(hub->hdev, 0), 0, USB_DIR_IN | 0x23, 0, (u16)port1,
                              hub->status, 4, USB_CTRL_GET_TIMEOUT);
    // Four bytes are needed: two of status, two of change. A shorter answer becomes -EIO, so
    // callers see either 0 or a negative value. On failure the output arguments are left as they
    // were.
    if (ret < 4) {
        if (ret != -ENODEV) dev_err(&hub->ports[port1 - 1]->dev, "%s failed (err = %d)\n", "hub_ext_port_status", ret);
        if (ret >= 0) ret = -EIO;
    } else {
        *status = usb_le16(hub->status);
        *change = usb_le16(hub->status + 2);
        ret = 0;
    }
    mutex_unlock(&hub->status_mutex);
    return ret;
}

int usb_hub_read_port_status(usb_hub_rec* hub, int port1, u16* status, u16* change) {
    return hub_ext_port_status(hub, port1, status, change);
}

// The descriptor counts in steps of 2 ms, and external hubs get at least 100 ms: a value of 16
// gives 32 ms on a root hub but 100 ms on an external one, while 75 gives 150 ms on both.
unsigned hub_power_on_good_delay(usb_hub_rec* hub) {
    unsigned delay = hub->descriptor->bPwrOn2PwrGood * 2;
    if (!hub->hdev->parent) return delay;
    return delay > 100 ? delay : 100;
}

static bool port_is_power_on(usb_hub_rec* hub, u16 portstatus) {
    // The power bit sits at another position in a SuperSpeed hub's port status, so the mask
    // depends on the hub.
    return portstatus & (hub_is_superspeed(hub->hdev) ? USB_SS_PORT_STAT_POWER : USB_PORT_STAT_POWER);
}

// A USB 3.0 port whose link fell to SS.Inactive or compliance mode comes
// back only through a warm reset.
static bool hub_port_warm_reset_required(usb_hub_rec* hub, int port1, u16 portstatus) {
    if (!hub_is_superspeed(hub->hdev)) return false;
    // A bit set here forces the answer whatever the link state says; hub_port_reset clears it
    // before it waits for the result.
    if (test_bit(port1, hub->warm_reset_bits)) return true;
    u16 link = portstatus & USB_SS_PORT_STAT_LINK_STATE;
    return link == USB_SS_PORT_LS_SS_INACTIVE || link == USB_SS_PORT_LS_COMP_MOD;
}

// Currents in mA: one unit load, and what a port may give at most.
static unsigned hub_unit_load(const usb_device* hdev) { return hub_is_superspeed(hdev) ? 150 : 100; }
static unsigned hub_full_load(const usb_device* hdev) { return hub_is_superspeed(hdev) ? 900 : 500; }

static void hub_power_on(usb_hub_rec* hub, bool do_delay) {
    for (int port1 = 1; port1 <= hub->hdev->maxchild; ++port1) {
        // power_bits is the wanted state, kept by usb_hub_port_power_set. Replaying it means that
        // a port switched off on purpose stays off after a hub reset or an over-current. Failures
        // of single ports are ignored.
        if (test_bit(port1, hub->power_bits)) set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
        else usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    }
    if (do_delay) msleep(hub_power_on_good_delay(hub));
}

// --- the status URB ------------------------------------------------------------------------

static void hub_resubmit_irq_urb(usb_hub_rec* hub) {
    // The quiescing test and the submission run with interrupts off, the same way usb_hub_quiesce
    // sets the flag. GFP_ATOMIC is needed because the URB's completion handler and the retry timer
    // come through here.
    irq_save_guard g;
    if (hub->quiescing) return;
    int status = usb_submit_urb(hub->irq_urb, GFP_ATOMIC);
    // With these errors the device is gone or the URB is being stopped, so trying later is
    // useless. Another failure is tried again from the timer, or the hub would fall silent.
    if (status && status != -ENODEV && status != -EPERM && status != -ESHUTDOWN) {
        dev_err(hub->intfdev, "resubmit --> %d\n", status);
        mod_timer(&hub->irq_urb_retry, jiffies + 1000);
    }
}

static void hub_retry_irq_urb(wheel_timer* t) {
    usb_hub_rec* hub = container_of(t, usb_hub_rec, irq_urb_retry);
    hub_resubmit_irq_urb(hub);
}

static void usb_hub_irq_done(urb* u) {
    auto* hub = (usb_hub_rec*)u->context;
    int status = u->status;
    switch (status) {
    // The URB was unlinked or the device is being shut down: it must not be submitted again.
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
        return;
    default:
        // Nine failures in a row are answered by submitting again; the tenth records the error and
        // queues the work, where usb_hub_event resets the hub. While an error is recorded, further
        // failures do not queue the work.
        if ((++hub->nerrors < 10) || hub->error) goto resubmit;
        hub->error = status;
        [[fallthrough]];
    case 0: {
        // The bytes form a little-endian bitmap with bit 0 for the hub and bit n for port n: a
        // single byte 0x04 marks port 2. The bits are added to those not handled yet.
        unsigned long bits = 0;
        for (unsigned i = 0; i < u->actual_length && i < sizeof(bits); ++i)
            bits |= (unsigned long)hub->buffer[i] << (i * 8);
        hub->event_bits[0] |= bits;
        break;
    }
    }
    // Zeroed after a good report too, so only consecutive failures add up to the limit.
    hub->nerrors = 0;
    kick_hub_wq(hub);
resubmit:
    hub_resubmit_irq_urb(hub);
}

// --- activation and quiescing ----------------------------------------------------------------

// The initial activation powers the ports and returns: the rest runs as
// delayed work once the power is good (the second stage), and after the
// debounce time when a port needs it (the third stage), so a hub's waits
// overlap whatever the caller does next.  The post-reset activation waits
// in place.
enum hub_activation { HUB_INIT, HUB_INIT2, HUB_INIT3, HUB_POST_RESET };

static void usb_hub_activate(usb_hub_rec* hub, hub_activation type);

// The stage inherits the reference taken by the first activation, so the record is still there
// even if the hub has been disconnected meanwhile.
static void hub_init_stage2(work_item* w) {
    usb_hub_activate(container_of(w, usb_hub_rec, init_work.work), HUB_INIT2);
}

static void hub_init_stage3(work_item* w) {
    usb_hub_activate(container_of(w, usb_hub_rec, init_work.work), HUB_INIT3);
}

static void usb_hub_activate(usb_hub_rec* hub, hub_activation type) {
    usb_device* hdev = hub->hdev;
    bool ss = hub_is_superspeed(hdev);
    bool staged = type == HUB_INIT2 || type == HUB_INIT3;
    if (staged) {
        // The delayed stages have no caller holding the device lock, so they take it themselves
        // and release it at each way out.
        mutex_lock(&hdev->dev.lock);
        // The hub went away while the stage was waiting: the reference handed on by the earlier
        // stage is returned and nothing else is touched.
        if (hub->disconnected) {
            mutex_unlock(&hdev->dev.lock);
            hub_put(hub);
            return;
        }
        if (type == HUB_INIT3) goto start;
    } else {
        // Held across the stages and dropped at the end of the last one, or above when the hub has
        // gone in between.
        hub_get(hub);
        // A USB 3.0 hub routes by the tier it sits at.
        if (ss && hdev->parent &&
            usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_SET_DEPTH, 0x20, (u16)(hdev->level - 1), 0, nullptr,
                            0, USB_CTRL_SET_TIMEOUT) < 0)
            dev_err(hub->intfdev, "set hub depth failed\n");
        if (type == HUB_INIT) {
            hub_power_on(hub, false);
            INIT_DELAYED_WORK(&hub->init_work, hub_init_stage2);
            queue_delayed_work(system_power_efficient_wq, &hub->init_work,
                               msecs_to_jiffies(hub_power_on_good_delay(hub)));
            return;
        }
        hub_power_on(hub, true);
    }
    {
        bool need_debounce_delay = false;
        for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
            usb_port* port = hub->ports[port1 - 1];
            usb_device* udev = port->child;
            u16 portstatus, portchange;
            // A hub that cannot answer for one port is not asked about the rest.
            if (usb_hub_read_port_status(hub, port1, &portstatus, &portchange) < 0) break;
            if (portstatus & USB_PORT_STAT_ENABLE) {
                // Devices are set up afresh from here, so a port still enabled from earlier is
                // switched off first. The local copy is corrected too, to match.
                portstatus &= ~USB_PORT_STAT_ENABLE;
                if (!ss) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
            }
            // A link still training may turn into a connection shortly, so it counts as unsettled.
            if (ss && (portstatus & USB_SS_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_POLLING) need_debounce_delay = true;
            if (portchange & USB_PORT_STAT_C_CONNECTION) {
                need_debounce_delay = true;
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
            }
            if (portchange & USB_PORT_STAT_C_ENABLE) {
                need_debounce_delay = true;
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
            }
            if (portchange & USB_PORT_STAT_C_RESET) {
                need_debounce_delay = true;
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
            }
            if (ss && (portchange & USB_PORT_STAT_C_BH_RESET)) {
                need_debounce_delay = true;
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
            }
            // The mark of a device removed on request lasts only as long as the device stays
            // plugged in without interruption.
            if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
                __clear_bit(port1, hub->removed_bits);
            if (!udev || udev->state == USB_STATE_NOTATTACHED) {
                // An empty port with neither a connection nor an over-current is left unmarked, so
                // the work item has nothing to do for it.
                if (udev || (portstatus & USB_PORT_STAT_CONNECTION) || (portstatus & USB_PORT_STAT_OVERCURRENT))
                    __set_bit(port1, hub->change_bits);
            } else {
                // A device known from before is declared lost; the change bit has port_event
                // disconnect it and enumerate the port anew.
                usb_device_set_state(udev, USB_STATE_NOTATTACHED);
                __set_bit(port1, hub->change_bits);
            }
        }
        if (need_debounce_delay) {
            // The second stage gives its worker back and lets the third do the rest 100 ms later;
            // the reference passes on with it. The post-reset activation has no later stage and
            // sleeps below.
            if (type == HUB_INIT2) {
                INIT_DELAYED_WORK(&hub->init_work, hub_init_stage3);
                queue_delayed_work(system_power_efficient_wq, &hub->init_work, msecs_to_jiffies(HUB_DEBOUNCE_STABLE));
                mutex_unlock(&hdev->dev.lock);
                return;
            }
            msleep(HUB_DEBOUNCE_STABLE);
        }
    }
start:
    // Cleared before the submission: with the flag still set, the completion handler would not
    // submit the URB again and usb_hub_event would return without looking at a port.
    hub->quiescing = 0;
    int status = usb_submit_urb(hub->irq_urb, GFP_NOIO);
    if (status < 0) dev_err(hub->intfdev, "activate --> %d\n", status);
    if (hub->has_indicators && blinkenlights) queue_delayed_work(system_power_efficient_wq, &hub->leds, LED_CYCLE_PERIOD);
    // Queued without waiting for an interrupt, because change_bits may have been set above for
    // ports on which the hub has nothing new to report.
    kick_hub_wq(hub);
    if (staged) mutex_unlock(&hdev->dev.lock);
    hub_put(hub);
}

// --- clearing transaction-translator buffers -------------------------------------------------

// Sends the translator's waiting CLEAR_TT_BUFFER requests one by one and
// tells the controller when each endpoint is clear.
static void usb_hub_tt_work(work_item* work) {
    usb_tt_rec* tt = container_of(work, usb_tt_rec, clear_work);
    unsigned long flags;
    spin_lock_irqsave(&tt->lock, flags);
    while (!list_empty(&tt->clear_list)) {
        auto* clear = list_first_entry(&tt->clear_list, usb_tt_clear, clear_list);
        list_del(&clear->clear_list);
        // The entry is off the list and the lock dropped before the control transfers, which
        // sleep. The list may grow meanwhile, so its head is read afresh in each round.
        spin_unlock_irqrestore(&tt->lock, flags);
        usb_device* hdev = tt->hub;
        unsigned pipe = usb_sndctrlpipe(hdev, 0);
        int status = 0;
        // A control endpoint's buffer is cleared for both directions.
        if (((clear->devinfo >> 11) & 3) == 0)
            status = usb_control_msg(hdev, pipe, 8, 0x23, (u16)(clear->devinfo ^ 0x8000), (u16)clear->tt, nullptr, 0,
                                     1000);
        // For a control endpoint the first request had bit 15, the direction, flipped; this one
        // sends devinfo as stored, and is skipped when the first failed.
        if (status >= 0)
            status = usb_control_msg(hdev, pipe, 8, 0x23, clear->devinfo, (u16)clear->tt, nullptr, 0, 1000);
        if (status < 0) dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);
        // The completion is reported after a failure too, so an endpoint waiting for it is not
        // held back for ever.
        const usb_host_driver_ops* drv = clear->hcd->driver;
        if (drv->clear_tt_buffer_complete) drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
        kfree(clear);
        spin_lock_irqsave(&tt->lock, flags);
    }
    spin_unlock_irqrestore(&tt->lock, flags);
}

// Uses an atomic allocation and a spinlock, so it does not sleep; the transfers are left to
// usb_hub_tt_work, and 0 means queued, not cleared. The URB's device must have a translator.
int usb_hub_tt_clear_request(urb* u) {
    usb_device* udev = u->dev;
    usb_tt_rec* tt = udev->tt;
    unsigned pipe = u->pipe;
    auto* clear = (usb_tt_clear*)kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC);
    if (!clear) {
        dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
        return -ENOMEM;
    }
    // With one translator per port the request names the port; a single translator is addressed as
    // 1.
    clear->tt = tt->multi ? (unsigned)udev->ttport : 1;
    // Endpoint in bits 0 to 3, device number from bit 4, type from bit 11, direction in bit 15.
    // Control IN on endpoint 0 of device 5 gives 0x8050; bulk OUT on its endpoint 2 gives 0x1052.
    clear->devinfo = (u16)(usb_pipeendpoint(pipe) | udev->devnum << 4 |
                           (usb_pipecontrol(pipe) ? 0u : 2u) << 11 | (usb_pipein(pipe) ? 0x8000u : 0u));
    clear->hcd = bus_to_hcd(udev->bus);
    clear->ep = u->ep;
    unsigned long flags;
    spin_lock_irqsave(&tt->lock, flags);
    list_add_tail(&clear->clear_list, &tt->clear_list);
    schedule_work(&tt->clear_work);
    spin_unlock_irqrestore(&tt->lock, flags);
    return 0;
}

static void usb_hub_quiesce(usb_hub_rec* hub) {
    usb_device* hdev = hub->hdev;
    {
        irq_save_guard g;
        // Set first, so that the URB's completion and the retry timer stop submitting before the
        // steps below cancel them.
        hub->quiescing = 1;
    }
    // usb_device_disconnect empties the child slot through the pointer it is given, so a second
    // call finds nothing left to do here.
    for (int i = 0; i < hdev->maxchild; ++i)
        if (hub->ports[i]->child) usb_device_disconnect(&hub->ports[i]->child);
    timer_delete_sync(&hub->irq_urb_retry);
    usb_kill_urb(hub->irq_urb);
    // The work items are touched only when the matching member says they were set up, because a
    // probe that failed early ends up here as well.
    if (hub->has_indicators) cancel_delayed_work_sync(&hub->leds);
    if (hub->tt.hub) flush_work(&hub->tt.clear_work);
}

// Around a reset of the hub device: its children go, and come back through
// the post-reset activation, without the driver letting go of the hub.
static int usb_hub_pre_reset(usb_interface* intf) {
    usb_hub_rec* hub = hub_of_intf(intf);
    usb_hub_quiesce(hub);
    hub->in_reset = 1;
    return 0;
}

static int usb_hub_post_reset(usb_interface* intf) {
    usb_hub_rec* hub = hub_of_intf(intf);
    hub->in_reset = 0;
    usb_hub_activate(hub, HUB_POST_RESET);
    return 0;
}

// --- probe and disconnect ------------------------------------------------------------------------

static int hub_configure(usb_hub_rec* hub, usb_endpoint_desc* endpoint) {
    usb_device* hdev = hub->hdev;
    device* hub_dev = hub->intfdev;
    const char* message = "out of memory";
    int ret;
    // These are freed by usb_hub_disconnect, which probe calls when this function fails; the error
    // paths here therefore release nothing.
    hub->buffer = (u8*)kmalloc(8, GFP_KERNEL);
    hub->status = (u8*)kmalloc(8, GFP_KERNEL);
    hub->descriptor = (usb_hub_descriptor*)kzalloc(sizeof(usb_hub_descriptor), GFP_KERNEL);
    mutex_init(&hub->status_mutex);
    if (!hub->buffer || !hub->status || !hub->descriptor) {
        ret = -ENOMEM;
        goto fail;
    }
    ret = get_hub_descriptor(hdev, hub->descriptor);
    if (ret < 0) {
        message = "can't read hub descriptor";
        goto fail;
    }
    // usb_hub_mark_fixed_ports walks the port bitmap up to the same limits. A hub without ports is
    // refused as well, since usb_hub_of would take it for no hub at all.
    if (hub->descriptor->bNbrPorts > (hub_is_superspeed(hdev) ? 15 : 31)) {
        message = "hub has too many ports!";
        ret = -ENODEV;
        goto fail;
    } else if (!hub->descriptor->bNbrPorts) {
        message = "hub doesn't have any ports!";
        ret = -ENODEV;
        goto fail;
    }
    {
        int maxchild = hub->descriptor->bNbrPorts;
        if (hub_is_superspeed(hdev)) {
            // Every hub on the way adds its own delay to isochronous data.
            unsigned delay = ss_hub_delay(hub->descriptor) + (hdev->parent ? hdev->parent->hub_delay : 0) + 40;
            // hub_delay is 16 bits wide, so a large sum is held at 65535 rather than wrapping to a
            // small value. A hub with a delay of 100 below one whose sum is 140 gets 100 + 140 +
            // 40 = 280.
            hdev->hub_delay = (u16)(delay > 65535 ? 65535 : delay);
        }
        dev_info(hub_dev, "%d port%s detected\n", maxchild, maxchild == 1 ? "" : "s");
        hub->ports = (usb_port**)kzalloc(sizeof(usb_port*) * (size_t)maxchild, GFP_KERNEL);
        if (!hub->ports) {
            ret = -ENOMEM;
            goto fail;
        }
        u16 wHubCharacteristics = usb_le16(hub->descriptor->wHubCharacteristics);
        u8 protocol = hdev->descriptor.bDeviceProtocol;
        // Protocol 2 offers a translator per port, which alternate setting 1 turns on; when that
        // fails the hub is used with a single one. Protocol 1 has just the one.
        if (protocol == 2) {
            int r = usb_set_interface(hdev, 0, 1);
            if (r == 0) hub->tt.multi = 1;
            else dev_err(hub_dev, "Using single TT (err %d)\n", r);
        }
        if (protocol == 1 || protocol == 2) hub->tt.hub = hdev;
        static const unsigned think[4] = {666, 1332, 1998, 2664};
        // Bits 5 and 6 select the table entry. With protocol 0 and both bits clear the think time
        // stays 0 instead of taking the first entry.
        unsigned tt_bits = (wHubCharacteristics >> 5) & 3;
        hub->tt.think_time = tt_bits || protocol ? think[tt_bits] : 0;
        if (wHubCharacteristics & HUB_CHAR_INDICATOR) {
            hub->has_indicators = 1;
            INIT_DELAYED_WORK(&hub->leds, usb_hub_led_work);
            if (blinkenlights) hub->indicator[0] = INDICATOR_CYCLE;
        }
        spin_lock_init(&hub->tt.lock);
        INIT_LIST_HEAD(&hub->tt.clear_list);
        INIT_WORK(&hub->tt.clear_work, usb_hub_tt_work);
        u8 devstat[2];
        ret = usb_read_status(hdev, 0, 0, 0, devstat);
        if (ret) {
            message = "can't get hub status";
            goto fail;
        }
        if (!hdev->parent) {
            usb_host_ctrl* hcd = bus_to_hcd(hdev->bus);
            unsigned full_load = hub_full_load(hdev);
            // The controller's power_budget counts, or a full load for each port when it names
            // none. Four USB 2.0 ports without a budget make 2000 mA and 500 mA per port; a budget
            // of 200 mA leaves 200 mA per port and marks the power as limited.
            hdev->bus_mA = (u16)(hcd->power_budget ? hcd->power_budget : full_load * (unsigned)maxchild);
            hub->mA_per_port = hdev->bus_mA >= full_load ? full_load : hdev->bus_mA;
            if (hdev->bus_mA < full_load) hub->limited_power = 1;
        } else if (!(devstat[0] & 1)) {
            // Bus powered: unit load per port, out of what the hub's own
            // controller leaves of its port's current.
            const unsigned unit_load = hub_unit_load(hdev);
            int remaining = (int)hdev->bus_mA - hub->descriptor->bHubContrCurrent;
            hub->limited_power = 1;
            // With 500 mA from upstream and 100 mA for the controller 400 mA remain: just enough
            // for four ports at 100 mA, while seven bring the warning. The hub is used in either
            // case.
            if (remaining < maxchild * (int)unit_load)
                dev_warn(hub_dev, "insufficient power available to use all downstream ports\n");
            hub->mA_per_port = unit_load;
        } else {
            hub->mA_per_port = hub_full_load(hdev);
        }
        ret = hub_hub_status(hdev, hub->status);
        if (ret < 0) {
            message = "can't get hub status";
            goto fail;
        }
        unsigned pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress & 0xf);
        unsigned maxp = usb_endpoint_maxp(endpoint);
        // The report is read into hub->buffer, which is 8 bytes long.
        if (maxp > 8) maxp = 8;
        hub->irq_urb = usb_alloc_urb(0, GFP_KERNEL);
        if (!hub->irq_urb) {
            ret = -ENOMEM;
            goto fail;
        }
        int interval = endpoint->bInterval;
        if (hdev->speed >= USB_SPEED_HIGH) {
            if (interval < 1) interval = 1;
            if (interval > 16) interval = 16;
            // At high speed and above bInterval is an exponent: 4 means 1 << 3 = 8 microframes.
            // The clamp to 1 to 16 keeps the shift in range. Slower hubs give the interval
            // directly.
            interval = 1 << (interval - 1);
        }
        usb_fill_int_urb(hub->irq_urb, hdev, pipe, hub->buffer, maxp, usb_hub_irq_done, hub, interval);
        mutex_lock(&usb_port_peer_mutex);
        int i;
        for (i = 0; i < maxchild; ++i) {
            ret = usb_port_device_create(hub, i + 1);
            if (ret < 0) {
                dev_err(hub_dev, "couldn't create port%d device.\n", i + 1);
                break;
            }
        }
        // The number of ports really created, so that usb_hub_disconnect removes just those after
        // a failure. Once it is above 0, usb_hub_of finds the hub.
        hdev->maxchild = i;
        mutex_unlock(&usb_port_peer_mutex);
        if (ret < 0) goto fail;
        usb_host_ctrl* hcd = bus_to_hcd(hdev->bus);
        if (hcd->driver->update_hub_device) {
            ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_KERNEL);
            if (ret < 0) {
                message = "can't update HCD hub info";
                goto fail;
            }
        }
    }
    // Needs maxchild and the ports, since it looks the hub up through usb_hub_of, and has to come
    // before children are registered, because usb_device_register_new reads the bitmap it
    // completes.
    usb_hub_mark_fixed_ports(hdev, hub->descriptor);
    // Returns with the later stages still to run; the status URB is submitted only in the last of
    // them.
    usb_hub_activate(hub, HUB_INIT);
    return 0;
fail:
    dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
    return ret;
}

// Also the clean-up of a failed probe, so some members may still be null here. The buffers are
// freed now but the record goes with its last reference, because a work item or activation stage
// that runs later still looks at disconnected.
static void usb_hub_disconnect(usb_interface* intf) {
    usb_hub_rec* hub = hub_of_intf(intf);
    usb_device* hdev = interface_to_usbdev(intf);
    // Set before quiescing: kick_hub_wq queues nothing more, and a work item or activation stage
    // that is already waiting backs out when it runs.
    hub->disconnected = 1;
    hub->error = 0;
    usb_hub_quiesce(hub);
    mutex_lock(&usb_port_peer_mutex);
    // Kept aside because maxchild is zeroed before the ports are removed.
    int port1 = hdev->maxchild;
    {
        // maxchild and the interface data change together under the state lock, so those who walk
        // the device tree under it see either the whole hub or none, and not the ports about to be
        // removed.
        spinlock_irqsave_guard g(&usb_device_state_lock);
        hdev->maxchild = 0;
        usb_set_intfdata(intf, nullptr);
    }
    for (; port1 > 0; --port1) usb_port_device_remove(hub, port1);
    mutex_unlock(&usb_port_peer_mutex);
    if (hub->hdev->speed == USB_SPEED_HIGH) --usb_hub_highspeed_hubs;
    usb_free_urb(hub->irq_urb);
    kfree(hub->ports);
    kfree(hub->descriptor);
    kfree(hub->status);
    kfree(hub->buffer);
    hub_put(hub);
}

static int usb_hub_probe(usb_interface* intf, const usb_id_entry* id) {
    usb_altsetting_rec* desc = intf->cur_altsetting;
    usb_device* hdev = interface_to_usbdev(intf);
    // usb_hub_of takes interface 0 of the active configuration for the hub, so a device that
    // offers more is not accepted.
    if (hdev->descriptor.bNumConfigurations > 1 || hdev->actconfig->desc.bNumInterfaces > 1) {
        dev_err(&intf->dev, "Invalid hub with more than one config or interface\n");
        return -EINVAL;
    }
    // hub_port_connect gives a new device its hub's level plus one, so this bounds the length of a
    // chain and the depth of the functions that recurse over it.
    if (hdev->level == 6) {
        dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
        return -E2BIG;
    }
    // One interrupt IN endpoint and no other: hub_configure builds the status URB from endpoint[0]
    // without looking further.
    if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) ||
        desc->desc.bNumEndpoints != 1 || usb_endpoint_type(&desc->endpoint[0].desc) != USB_ENDPOINT_XFER_INT ||
        !usb_endpoint_dir_in(&desc->endpoint[0].desc)) {
        dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
        return -EIO;
    }
    dev_info(&intf->dev, "USB hub found\n");
    auto* hub = (usb_hub_rec*)kzalloc(sizeof(usb_hub_rec), GFP_KERNEL);
    if (!hub) return -ENOMEM;
    // This reference belongs to the binding and is dropped at the end of usb_hub_disconnect.
    atomic_set(&hub->kref, 1);
    hub->intfdev = &intf->dev;
    hub->hdev = hdev;
    INIT_WORK(&hub->events, usb_hub_event);
    timer_setup(&hub->irq_urb_retry, hub_retry_irq_urb, 0);
    // Both references are returned by the last hub_put, since the record uses the pointers until
    // then.
    usb_get_intf(intf);
    usb_get_dev(hdev);
    // usb_hub_disconnect finds the hub through the interface data, so this must be in place before
    // hub_configure can fail. The high-speed count below is raised before that call for the same
    // reason: the disconnect lowers it.
    usb_set_intfdata(intf, hub);
    intf->needs_remote_wakeup = 1;
    if (hdev->speed == USB_SPEED_HIGH) ++usb_hub_highspeed_hubs;
    // Quirks 1 and 2 are only recorded; hubs of quirk 4 poll too slowly
    // for their interval above 9, which the controller learns again from
    // alternate setting 0.
    if (id->driver_info & 1) hub->quirk_check_port_auto_suspend = 1;
    if (id->driver_info & 2) hub->quirk_disable_autosuspend = 1;
    if ((id->driver_info & 4) && desc->endpoint[0].desc.bInterval > 9) {
        desc->endpoint[0].desc.bInterval = 9;
        usb_set_interface(hdev, 0, 0);
    }
    if (hub_configure(hub, &desc->endpoint[0].desc) >= 0) return 0;
    // hub_configure releases nothing itself, so its failure is undone here; its own error code is
    // replaced by -ENODEV.
    usb_hub_disconnect(intf);
    return -ENODEV;
}

static int usb_hub_ioctl(usb_interface* intf, unsigned code, void* user_data) {
    usb_device* hdev = interface_to_usbdev(intf);
    usb_hub_rec* hub = usb_hub_of(hdev);
    if (code != 0x40805513u) return -ENOSYS;
    // The answer is the port count followed by one device number per port, 0 for an empty one.
    // With device 5 on port 2 of a 4-port hub it is 4, 0, 5, 0, 0, and the result is 5, the number
    // of bytes filled.
    u8* info = (u8*)user_data;
    // Keeps the child pointers still while they are followed; usb_device_disconnect empties a slot
    // under the same lock before it drops the device.
    spinlock_irqsave_guard g(&usb_device_state_lock);
    if (hdev->devnum <= 0) {
        info[0] = 0;
    } else {
        info[0] = (u8)hdev->maxchild;
        for (int i = 0; i < hdev->maxchild; ++i)
            info[i + 1] = hub && hub->ports[i]->child ? (u8)hub->ports[i]->child->devnum : 0;
    }
    return info[0] + 1;
}

// Entries for particular devices stand before the two that match class 9 alone, so a lookup that
// takes the first match reaches them. usb_hub_probe tests the quirks as bits of driver_info.
static const usb_id_entry hub_id_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_CLASS, 0x0424, 0x5534, 0, 0,
     0, 0, 0, 9, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x04b4, 0x6570, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS, 0x05e3, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x0451, 0x8142, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x0451, 0x8140, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x0424, 0x4913, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x0424, 0x4914, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x0424, 0x4915, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4},
    {USB_DEVICE_ID_MATCH_DEV_CLASS, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0},
    {USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0},
    {},
};

// Having both pre_reset and post_reset matters: reset_hooks_before unbinds a driver that lacks
// either, and usb_hub_event counts on the hub staying bound while it resets it.
static usb_iface_driver hub_driver = {
    .name = "hub",
    .probe = usb_hub_probe,
    .disconnect = usb_hub_disconnect,
    .unlocked_ioctl = usb_hub_ioctl,
    .pre_reset = usb_hub_pre_reset,
    .post_reset = usb_hub_post_reset,
    .id_table = hub_id_table,
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
    .driver = {},
};

int usb_hub_driver_start() {
    if (usb_register_driver(&hub_driver, "usbcore") < 0) {
        pr_err("%s: can't register hub driver\n", "usbcore");
        return -1;
    }
    hub_wq = alloc_workqueue("usb_hub_wq", 0x104, 0);
    // A failure here has to undo the registration, or hubs could still be bound without a queue to
    // run their work.
    if (!hub_wq) {
        usb_deregister(&hub_driver);
        pr_err("%s: can't allocate workqueue for usb hub\n", "usbcore");
        return -1;
    }
    return 0;
}

void usb_hub_driver_stop() {
    destroy_workqueue(hub_wq);
    usb_deregister(&hub_driver);
}

// --- ports: reset, disable, debounce ------------------------------------------------------------

static int usb_hub_port_disable(usb_hub_rec* hub, int port1, int set_state) {
    usb_port* port = hub->ports[port1 - 1];
    usb_device* hdev = hub->hdev;
    int ret = 0;
    // A USB 3.0 port has no enable to clear: its link goes to U3.
    if (!hub->error)
        ret = hub_is_superspeed(hdev) ? set_port_link_state(hdev, port1, USB_SS_PORT_LS_U3 >> 5)
                                      : usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
    // With set_state the child is declared lost. usb_hub_port_init passes 0, because during a
    // reset the same device may be tried again. When hub->error is set no request was sent and the
    // result is 0.
    if (port->child && set_state) usb_device_set_state(port->child, USB_STATE_NOTATTACHED);
    if (ret && ret != -ENODEV) dev_err(&port->dev, "cannot disable (err = %d)\n", ret);
    return ret;
}

static int hub_port_wait_reset(usb_hub_rec* hub, int port1, usb_device* udev, unsigned delay) {
    bool ss = hub_is_superspeed(hub->hdev);
    u16 portstatus, portchange;
    // The wait starts with the caller's delay and grows to 200 ms once 20 ms are counted. With a
    // delay of 10 the waits are three of 10 and four of 200, after which the port is given up as
    // busy: 830 ms altogether.
    for (unsigned total = 0;; total += delay) {
        msleep(delay);
        int ret = usb_hub_read_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0) return ret;
        // Reset over and something connected: the checks after the loop decide. A connection that
        // vanished ends the wait at once with -ENOTCONN.
        if (!(portstatus & USB_PORT_STAT_RESET) && (portstatus & USB_PORT_STAT_CONNECTION)) break;
        if (!(portstatus & USB_PORT_STAT_CONNECTION)) return -ENOTCONN;
        if (total >= HUB_RESET_TIMEOUT) return -EBUSY;
        if (total >= 20) delay = HUB_LONG_RESET_TIME;
    }
    // The link came out of the reset unusable; -ENOTCONN makes hub_port_reset look again and go on
    // with a warm reset.
    if (hub_port_warm_reset_required(hub, port1, portstatus)) return -ENOTCONN;
    // The connection changed during the reset, so the device may be another one; with the bit
    // cleared, -EAGAIN has hub_port_reset try again.
    if (!ss && (portchange & USB_PORT_STAT_C_CONNECTION)) {
        usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        return -EAGAIN;
    }
    if (!(portstatus & USB_PORT_STAT_ENABLE)) return -EBUSY;
    // udev is null when port_event resets a port without a usable device; then there is no speed
    // to record.
    if (udev) {
        // No extended status is read: a SuperSpeedPlus link counts as
        // SuperSpeed with one lane each way.
        udev->rx_lanes = udev->tx_lanes = 1;
        if (ss) udev->speed = USB_SPEED_SUPER;
        else if (portstatus & USB_PORT_STAT_HIGH_SPEED) udev->speed = USB_SPEED_HIGH;
        else if (portstatus & USB_PORT_STAT_LOW_SPEED) udev->speed = USB_SPEED_LOW;
        else udev->speed = USB_SPEED_FULL;
    }
    return 0;
}

// A plain reset on a USB 2.0 hub (holding off the EHCI companion
// hand-over meanwhile); on a USB 3.0 hub a warm reset when asked or when
// the port needs one, and again as a warm reset when the link still does.
static int hub_port_reset(usb_hub_rec* hub, int port1, usb_device* udev, unsigned delay, bool warm) {
    usb_port* port = hub->ports[port1 - 1];
    usb_device* hdev = hub->hdev;
    bool ss = hub_is_superspeed(hdev);
    u16 portstatus, portchange;
    int status = -ENODEV;
    if (!ss) {
        if (warm) {
            dev_err(&port->dev, "only USB3 hub support warm reset\n");
            return -EINVAL;
        }
        // Held across the tries. From here on the way out has to pass the up_read below, which is
        // why the loop is left by break and not by return.
        down_read(&ehci_cf_port_reset_rwsem);
    } else if (!warm && usb_hub_read_port_status(hub, port1, &portstatus, &portchange) == 0 &&
               hub_port_warm_reset_required(hub, port1, portstatus)) {
        warm = true;
    }
    // Cleared before the reset, or hub_port_wait_reset would take the bit for a link still broken
    // and report -ENOTCONN although the reset worked.
    __clear_bit(port1, hub->warm_reset_bits);
    int i;
    for (i = 0; i < PORT_RESET_TRIES; ++i) {
        status = set_port_feature(hdev, port1, warm ? USB_PORT_FEAT_BH_PORT_RESET : USB_PORT_FEAT_RESET);
        if (status == -ENODEV) {
            break;
        } else if (status) {
            dev_err(&port->dev, "cannot %sreset (err = %d)\n", warm ? "warm " : "", status);
        } else {
            status = hub_port_wait_reset(hub, port1, udev, delay);
        }
        // Results that end the matter, with -EBUSY among them only on the last try. Other errors,
        // and -EBUSY before that, go round again with the long delay.
        if (status == 0 || status == -ENOTCONN || status == -ENODEV ||
            (status == -EBUSY && i == PORT_RESET_TRIES - 1)) {
            // Acknowledges the change bits that the reset raised, or the hub would go on reporting
            // them as events.
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
            if (!ss) break;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
            if (udev) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
            if (usb_hub_read_port_status(hub, port1, &portstatus, &portchange) < 0 ||
                !hub_port_warm_reset_required(hub, port1, portstatus))
                break;
            warm = true;  // the link did not come back
            continue;
        }
        delay = HUB_LONG_RESET_TIME;
    }
    if (i == PORT_RESET_TRIES) dev_err(&port->dev, "Cannot enable. Maybe the USB cable is bad?\n");
    if (!ss) up_read(&ehci_cf_port_reset_rwsem);
    if (status == 0) {
        // Time for the device to recover before it is spoken to; hubs with the quirk get three
        // times as long.
        msleep((hdev->quirks & UQ_SLOW_HUB_RESET) ? 150 : 50);
        if (udev) {
            usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
            // The reserved number is not lost: devaddr still has it, and hub_set_address copies it
            // back into devnum once the device has accepted it.
            udev->devnum = 0;  // it answers at address 0 now
            if (hcd->driver->reset_device) hcd->driver->reset_device(hcd, udev);
            usb_device_set_state(udev, USB_STATE_DEFAULT);
        }
    } else if (udev) {
        usb_device_set_state(udev, USB_STATE_NOTATTACHED);
    }
    return status;
}

static int usb_hub_port_debounce(usb_hub_rec* hub, int port1, bool must_be_connected) {
    u16 portchange, portstatus;
    // Equal to neither masked value a port can give, so the first sample goes to the else branch
    // and sets the reference.
    unsigned connection = 0xffff;
    int total_time, stable_time = 0;
    // A steady connection is the reference at 0 ms and matches at 25, 50, 75 and 100 ms, which
    // makes stable_time 100. A flicker starts the count over, and a port still changing after 2000
    // ms gives -ETIMEDOUT.
    for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
        int ret = usb_hub_read_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0) return ret;
        if (!(portchange & USB_PORT_STAT_C_CONNECTION) &&
            (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
            // With must_be_connected set, a steadily empty port adds nothing and runs into the
            // timeout.
            if (!must_be_connected || connection == USB_PORT_STAT_CONNECTION) {
                stable_time += HUB_DEBOUNCE_STEP;
                if (stable_time >= HUB_DEBOUNCE_STABLE) break;
            }
        } else {
            stable_time = 0;
            connection = portstatus & USB_PORT_STAT_CONNECTION;
        }
        // Cleared so that the next sample shows whether the connection changed again since this
        // one.
        if (portchange & USB_PORT_STAT_C_CONNECTION)
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (total_time >= HUB_DEBOUNCE_TIMEOUT) break;
        msleep(HUB_DEBOUNCE_STEP);
    }
    if (stable_time < HUB_DEBOUNCE_STABLE) return -ETIMEDOUT;
    // The status is a 16-bit value and cannot be mistaken for a negative error. hub_port_connect
    // goes on with it in place of its older reading.
    return portstatus;
}

// Closes endpoint 0 in both directions and opens it again. Called after its address or packet size
// has changed, so that later transfers use the new values.
void usb_hub_ep0_reinit(usb_device* udev) {
    usb_endpoint_disable(udev, 0 + USB_DIR_IN, true);
    usb_endpoint_disable(udev, 0 + USB_DIR_OUT, true);
    usb_endpoint_enable(udev, &udev->ep0, true);
}

// --- enumeration ----------------------------------------------------------------------------------

// What a hub with limited power has left for its children: each takes its
// configuration's current, an unconfigured one a unit load.
static void hub_power_remaining(usb_hub_rec* hub) {
    usb_device* hdev = hub->hdev;
    if (!hub->limited_power) return;
    int remaining = (int)hdev->bus_mA - hub->descriptor->bHubContrCurrent;
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_port* port = hub->ports[port1 - 1];
        usb_device* udev = port->child;
        if (!udev) continue;
        // bMaxPower counts 2 mA, or 8 mA at SuperSpeed.
        bool ss = udev->speed >= USB_SPEED_SUPER;
        // Serves a report only: nothing is switched off when the budget is exceeded. A configured
        // high-speed device with bMaxPower 250 counts 250 * 2 = 500 mA, a SuperSpeed one with 112
        // counts 112 * 8 = 896 mA.
        int delta = udev->actconfig ? udev->actconfig->desc.bMaxPower * (ss ? 8 : 2)
                    : !hdev->parent && port1 == hdev->bus->otg_port ? 8
                                                                     : (int)hub_unit_load(udev);
        if (delta > (int)hub->mA_per_port)
            dev_warn(&port->dev, "%dmA is over %umA budget!\n", delta, hub->mA_per_port);
        remaining -= delta;
    }
    if (remaining < 0) dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
}

// A port indicator that blinks to tell the user something, at once.
static void hub_blink_port(usb_hub_rec* hub, int port1, int mode) {
    if (!hub->has_indicators) return;
    hub->indicator[port1 - 1] = (u8)mode;
    // Moves a step that is already queued forward instead of queueing a second one, so the
    // blinking does not wait out the old delay.
    mod_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &hub->leds, 0);
}

// A high-speed device on a full-speed link answers the device qualifier.
static void check_highspeed(usb_hub_rec* hub, usb_device* udev, int port1) {
    u8* qual = (u8*)kmalloc(10, GFP_KERNEL);
    if (!qual) return;
    // The full 10 bytes are the proof: a device that knows full speed alone refuses this
    // descriptor.
    if (usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, 10) == 10) {
        dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
        hub_blink_port(hub, port1, INDICATOR_GREEN_BLINK);
    }
    kfree(qual);
}


// Gives out 1 to 127 in turn, starting behind the last number given, so a freed one is not used
// again at once. With devnum_next 127 the search looks at 127 and then at (127 - 1 + 1) % 127 + 1
// = 1. When the bus is full devnum becomes -1.
static void choose_devnum(usb_device* udev) {
    usb_bus_rec* bus = udev->bus;
    mutex_lock(&bus->devnum_next_mutex);
    int devnum = -1;
    for (int k = 0; k < 127; ++k) {
        int n = (bus->devnum_next - 1 + k) % 127 + 1;
        if (!test_bit(n, bus->devmap)) {
            devnum = n;
            break;
        }
    }
    if (devnum > 0) {
        bus->devnum_next = devnum >= 127 ? 1 : devnum + 1;
        __set_bit(devnum, bus->devmap);
    }
    udev->devnum = devnum;
    mutex_unlock(&bus->devnum_next_mutex);
}

// Does nothing for 0 or -1, so a second call is harmless. The number must stand in devnum for its
// bit to be freed, which is why usb_hub_port_init puts it back on failure.
static void release_devnum(usb_device* udev) {
    if (udev->devnum > 0) {
        __clear_bit(udev->devnum, udev->bus->devmap);
        udev->devnum = -1;
    }
}

static int hub_set_address(usb_device* udev, int devnum) {
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    // Without a hook of the controller the address is sent by request, and number 1 belongs to the
    // root hub.
    if (!hcd->driver->address_device && devnum <= 1) return -EINVAL;
    // Accepted in an earlier round: when the first descriptor read after it failed, the next round
    // of usb_hub_port_init passes through here.
    if (udev->state == USB_STATE_ADDRESS) return 0;
    if (udev->state != USB_STATE_DEFAULT) return -EINVAL;
    unsigned timeout = (udev->parent && (udev->parent->quirks & UQ_SHORT_ADDRESS_TIMEOUT)) ? 500 : 5000;
    // The request goes to address 0, where the device listens until it has taken the new one. A
    // controller with address_device does this by itself.
    int retval = hcd->driver->address_device
                     ? hcd->driver->address_device(hcd, udev, timeout)
                     : usb_control_msg(udev, usb_sndaddr0pipe(), 5, 0, (u16)devnum, 0, nullptr, 0, (int)timeout);
    if (retval == 0) {
        // Transfers go to the new number from here on, so endpoint 0 is opened afresh for it.
        udev->devnum = devnum;
        usb_device_set_state(udev, USB_STATE_ADDRESS);
        usb_hub_ep0_reinit(udev);
    }
    return retval;
}

static int usb_hub_get_maxpacket0(usb_device* udev, usb_device_desc* buf, int size, bool first_time) {
    int rc = 0;
    for (int i = 0; i < 3; ++i) {
        // Cleared before each try, because the bytes and not the transfer's result decide below; a
        // value left from the try before would pass for an answer.
        buf->bMaxPacketSize0 = 0;
        buf->bDescriptorType = 0;
        // At the device's number: 0 before it is addressed (new scheme),
        // its own after (old scheme).
        rc = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 6, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf, (u16)size,
                             initial_descriptor_timeout);
        switch (buf->bMaxPacketSize0) {
        // 9 is the SuperSpeed form, an exponent; the others are sizes in bytes. A known value
        // together with the right descriptor type counts as success even if the transfer reported
        // an error after its first bytes.
        case 8: case 9: case 16: case 32: case 64:
            if (buf->bDescriptorType == USB_DT_DEVICE) {
                rc = buf->bMaxPacketSize0;
                break;
            }
            [[fallthrough]];
        default:
            if (rc >= 0) rc = -EPROTO;
            break;
        }
        // On the caller's first round a timeout at high speed or above is not repeated here; it is
        // left to the next round instead of being waited out three times.
        if (rc > 0 || (rc == -ETIMEDOUT && first_time && udev->speed > USB_SPEED_FULL)) break;
    }
    return rc;
}

// Attempts count from 0. With the default settings 0 and 1 read the descriptor first, and 2 and 3
// address the device first; with the old scheme preferred it is the other way round. SuperSpeed
// devices are addressed first throughout.
static bool use_new_scheme(usb_device* udev, int retry, usb_port* port) {
    if (udev->speed >= USB_SPEED_SUPER) return false;
    bool old_first = (port->quirks & USB_PORT_QUIRK_OLD_SCHEME) || old_scheme_first;
    if (retry >= 2 && use_both_schemes) return old_first;
    return !old_first;
}

// A port with early stop set gives up enumerating from the third attempt
// on, and then ignores its events until early stop is cleared.
static bool hub_port_stop_enumerate(usb_hub_rec* hub, int port1, int retries) {
    usb_port* port = hub->ports[port1 - 1];
    if (!port->early_stop) {
        port->ignore_event = 0;
        return false;
    }
    if (port->ignore_event) return true;
    // Attempts 0 and 1 go ahead and the third marks the port. usb_hub_port_init asks with its own
    // counter, which stops at 1, so there the answer is yes only for a port marked before.
    if (retries < 2) return false;
    port->ignore_event = 1;
    return true;
}

// The controller's driver name for the enumeration messages.
static const char* hcd_driver_name(usb_host_ctrl* hcd) {
    const dev_driver* drv = hcd->self.controller->driver ? hcd->self.controller->driver : hcd->self.sysdev->driver;
    return drv ? drv->name : hcd->driver->description;
}

// A device that answers at address 0 with another endpoint 0 than before
// its reset is not the same device.
static bool reset_changed_maxpacket0(usb_device* udev, const usb_device_desc* buf) {
    if (buf->bMaxPacketSize0 == udev->descriptor.bMaxPacketSize0) return false;
    dev_err(&udev->dev, "device reset changed ep0 maxpacket size!\n");
    return true;
}

// Resets the port, learns the speed, reads the first descriptor bytes in
// the scheme of this attempt and gives the device its address; then the
// whole device descriptor.  A new device keeps it; a device being reset
// (out_desc given) returns it there and keeps the one it had.
static int usb_hub_port_init(usb_hub_rec* hub, usb_device* udev, int port1, int retry_counter,
                             usb_device_desc* out_desc) {
    usb_device* hdev = hub->hdev;
    usb_host_ctrl* hcd = bus_to_hcd(hdev->bus);
    usb_port* port = hub->ports[port1 - 1];
    const bool initial = !out_desc;
    const char* speed_word = initial ? "new" : "reset";
    unsigned delay = HUB_SHORT_RESET_TIME;
    // Unknown for a new device on a USB 2.0 hub, SuperSpeed for one on a USB 3.0 hub, and the
    // speed found earlier for a device being reset.
    u32 old_speed = udev->speed;
    if (!hdev->parent) delay = HUB_ROOT_RESET_TIME;
    if (old_speed == USB_SPEED_LOW) delay = HUB_LONG_RESET_TIME;
    // GFP_NOIO, because the reset of a disk may run through here and an allocation that starts I/O
    // could wait for that very disk.
    auto* buf = (usb_device_desc*)kmalloc(64, GFP_NOIO);
    if (!buf) return -ENOMEM;
    // The device answers at address 0 after this. The callers hold the bus's address0_mutex, so
    // that no other device is brought to that address at the same time.
    int retval = hub_port_reset(hub, port1, udev, delay, false);
    if (retval < 0) goto fail;
    // The settings made for one speed do not fit another, so a device that comes back changed is
    // refused. A step from SuperSpeed to a faster link is allowed.
    if (old_speed != USB_SPEED_UNKNOWN && old_speed != udev->speed &&
        !(old_speed == USB_SPEED_SUPER && udev->speed > USB_SPEED_SUPER)) {
        retval = -ENODEV;
        goto fail;
    }
    if (initial) {
        // A first guess, as the true size is in the descriptor still to be read. The bytes are
        // little endian, so 0 and 2 make 512. A full-speed device may really have 8, 16, 32 or 64,
        // which is corrected further down.
        switch (udev->speed) {
        case USB_SPEED_SUPER_PLUS:
        case USB_SPEED_SUPER: udev->ep0.desc.wMaxPacketSize[0] = 0; udev->ep0.desc.wMaxPacketSize[1] = 2; break;
        case USB_SPEED_HIGH:
        case USB_SPEED_FULL: udev->ep0.desc.wMaxPacketSize[0] = 64; udev->ep0.desc.wMaxPacketSize[1] = 0; break;
        case USB_SPEED_LOW: udev->ep0.desc.wMaxPacketSize[0] = 8; udev->ep0.desc.wMaxPacketSize[1] = 0; break;
        default: retval = -ENODEV; goto fail;
        }
    }
    if (udev->speed < USB_SPEED_SUPER)
        dev_info(&udev->dev, "%s %s USB device number %d using %s\n", speed_word, usb_speed_string(udev->speed),
                 udev->devaddr, hcd_driver_name(hcd));
    if (initial) {
        // Below a translator the device inherits it: behind a full-speed hub on port 3 of a
        // high-speed hub, the translator is the high-speed hub's and ttport stays 3. A slower
        // device directly on a high-speed hub uses that hub's own translator and its own port
        // number.
        if (hdev->tt) {
            udev->tt = hdev->tt;
            udev->ttport = hdev->ttport;
        } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
            if (!hub->tt.hub) {
                dev_err(&udev->dev, "parent hub has no TT\n");
                retval = -EINVAL;
                goto fail;
            }
            udev->tt = &hub->tt;
            udev->ttport = port1;
        }
    }
    for (int retries = 0; retries < 2; ++retries) {
        if (retries) msleep(100);
        if (hub_port_stop_enumerate(hub, port1, retries)) {
            retval = -ENODEV;
            break;
        }
        bool do_new_scheme = use_new_scheme(udev, retry_counter, port);
        if (do_new_scheme) {
            // Such a controller has to set the device up, still without an address, before a
            // transfer to address 0 can be made.
            if (hcd->driver->enable_device && udev->state != USB_STATE_ADDRESS) {
                retval = udev->state == USB_STATE_DEFAULT ? hcd->driver->enable_device(hcd, udev) : -EINVAL;
                if (retval < 0) {
                    dev_err(&udev->dev, "hub failed to enable device, error %d\n", retval);
                    goto fail;
                }
            }
            // Asks for 64 bytes although just the packet size and the descriptor type are used
            // from the answer.
            retval = usb_hub_get_maxpacket0(udev, buf, 64, retries == 0);
            if (retval > 0 && !initial && reset_changed_maxpacket0(udev, buf)) {
                retval = -ENODEV;
                goto fail;
            }
            if (retval > 0) {
                u32 speed = udev->speed;
                // The second reset brings the device back to its default state after that read. It
                // may come up at another speed this time, and then the settings above no longer
                // fit.
                retval = hub_port_reset(hub, port1, udev, delay, false);
                if (retval < 0) goto fail;
                if (speed != udev->speed) {
                    retval = -ENODEV;
                    goto fail;
                }
            } else {
                if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/64, error %d\n", retval);
                if (retval == 0) retval = -EPROTO;
                continue;
            }
        }
        for (int operations = 0; operations < 2; ++operations) {
            // devaddr has the reserved number, while devnum has been 0 since the reset.
            retval = hub_set_address(udev, udev->devaddr);
            if (retval >= 0) break;
            msleep(200);
        }
        if (retval < 0) {
            if (retval != -ENODEV)
                dev_err(&udev->dev, "device not accepting address %d, error %d\n", udev->devaddr, retval);
            goto fail;
        }
        if (udev->speed >= USB_SPEED_SUPER)
            dev_info(&udev->dev, "%s SuperSpeed%s%s USB device number %d using %s\n",
                     udev->config ? "reset" : "new", udev->speed == USB_SPEED_SUPER_PLUS ? " Plus" : "",
                     udev->ssp_rate == USB_SSP_GEN_2x1   ? " Gen 2x1"
                     : udev->ssp_rate == USB_SSP_GEN_1x2 ? " Gen 1x2"
                     : udev->ssp_rate == USB_SSP_GEN_2x2 ? " Gen 2x2"
                                                         : "",
                     udev->devnum, hcd_driver_name(hcd));
        // The device gets time to take up its address before the first request sent there.
        msleep(10);
        // The new scheme already has the packet size from address 0; the old one reads it now, at
        // the device's own number.
        if (do_new_scheme) break;
        retval = usb_hub_get_maxpacket0(udev, buf, 8, retries == 0);
        // The result is a packet size or an error, and the smallest size accepted is 8, so a value
        // below that is a failure and the round is repeated.
        if (retval < 8) {
            if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
            if (retval >= 0) retval = -EMSGSIZE;
            continue;
        }
        if (!initial && reset_changed_maxpacket0(udev, buf)) {
            retval = -ENODEV;
            goto fail;
        }
        // Reached in the old scheme only, which is enough for the SuperSpeed delay because
        // SuperSpeed devices use no other.
        udev->hub_delay = hdev->hub_delay;
        usb_send_isoch_delay(udev);  // a device that refuses it still works
        retval = 0;
        break;
    }
    if (retval < 0) goto fail;
    {
        // At SuperSpeed the size is an exponent.
        unsigned raw = buf->bMaxPacketSize0, maxp0 = raw;
        // A SuperSpeed value of 9 gives 1 << 9 = 512. For low speed valid stays false: the size
        // was preset to 8, so a device that reports 8 passes by the equality test below and
        // another value is refused.
        bool valid = udev->speed >= USB_SPEED_SUPER ? raw <= 16
                                                    : ((udev->speed == USB_SPEED_FULL || udev->speed == USB_SPEED_HIGH) &&
                                                       (raw == 8 || raw == 16 || raw == 32 || raw == 64));
        if (udev->speed >= USB_SPEED_SUPER && valid) maxp0 = 1u << raw;
        if (maxp0 == usb_endpoint_maxp(&udev->ep0.desc)) {
            // nothing to change
        } else if (valid) {
            if (udev->speed != USB_SPEED_FULL) dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", maxp0);
            // Stored before endpoint 0 is opened again, as the new size is taken from this
            // descriptor.
            udev->ep0.desc.wMaxPacketSize[0] = (u8)maxp0;
            udev->ep0.desc.wMaxPacketSize[1] = (u8)(maxp0 >> 8);
            usb_hub_ep0_reinit(udev);
        } else {
            dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", raw);
            retval = -EMSGSIZE;
            goto fail;
        }
    }
    // During a reset the former descriptor stays in udev, so that usb_hub_descriptors_changed can
    // compare the two.
    retval = initial ? usb_read_device_desc(udev, USB_DT_DEVICE_SIZE)
                     : usb_get_descriptor(udev, USB_DT_DEVICE, 0, out_desc, USB_DT_DEVICE_SIZE);
    if (retval < (int)USB_DT_DEVICE_SIZE) {
        if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
        if (retval >= 0) retval = -ENOMSG;
        goto fail;
    }
    {
        const usb_device_desc* now = initial ? &udev->descriptor : out_desc;
        if (udev->speed >= USB_SPEED_SUPER && usb_le16(now->bcdUSB) < 0x0300) {
            dev_err(&udev->dev, "got a wrong device descriptor, warm reset device\n");
            // -EINVAL is not among the errors that end the callers' loops, so after this warm
            // reset the next attempt follows.
            hub_port_reset(hub, port1, udev, HUB_BH_RESET_TIME, true);
            retval = -EINVAL;
            goto fail;
        }
    }
    usb_quirks_detect_device(udev);
    // Devices of USB 2.01 and later describe their capabilities (LPM
    // among them) in their Binary Object Store.
    if (usb_le16(udev->descriptor.bcdUSB) >= 0x0201 && !usb_bos_read(udev)) {
        // The order matters: usb_set_lpm_parameters_usb3 returns early unless this call has set
        // lpm_capable. A BOS that could not be read is no error; the device then does without
        // these settings.
        usb_device_lpm_capable(udev);
        udev->lpm_disable_count = 1;
        usb_set_lpm_parameters_usb3(udev);
    }
    if (hcd->driver->update_device) hcd->driver->update_device(hcd, udev);
    usb_set_lpm_parameters_usb2(udev, port);
    retval = 0;
fail:
    if (retval) {
        usb_hub_port_disable(hub, port1, 0);
        // The reset has set devnum to 0; without the number back in place release_devnum would
        // skip it, and it would stay reserved on the bus.
        udev->devnum = udev->devaddr;  // for the disconnect that follows
    }
    kfree(buf);
    return retval;
}

// Expects the descriptor and the address from usb_hub_port_init. On failure the device is marked
// as not attached but not freed; hub_port_connect does that on its common error path.
int usb_device_register_new(usb_device* udev) {
    int err;
    if (udev->parent) {
        // No remote wakeup without power management.
    }
    dev_info(&udev->dev, "New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x\n",
             usb_le16(udev->descriptor.idVendor), usb_le16(udev->descriptor.idProduct),
             udev->descriptor.bcdDevice[1], udev->descriptor.bcdDevice[0]);
    if (!udev->config) {
        err = usb_config_read_all(udev);
        if (err < 0) {
            if (err != -ENODEV) dev_err(&udev->dev, "can't read configurations, error %d\n", err);
            goto fail;
        }
    }
    // Each of the three may end up null, as the tests below allow for; a missing string does not
    // stop the registration.
    udev->product = usb_string_dup(udev, udev->descriptor.iProduct);
    udev->manufacturer = usb_string_dup(udev, udev->descriptor.iManufacturer);
    udev->serial = usb_string_dup(udev, udev->descriptor.iSerialNumber);
    usb_quirks_detect_interface(udev);
    // 128 minors per bus, one for each device number: device 3 on bus 2 gets minor 1 * 128 + 2 =
    // 130.
    udev->dev.devt = (u32)(USB_DEVICE_MAJOR << 20 | ((udev->bus->busnum - 1) * 128 + (udev->devnum - 1)));
    dev_info(&udev->dev, "New USB device strings: Mfr=%d, Product=%d, SerialNumber=%d\n",
             udev->descriptor.iManufacturer, udev->descriptor.iProduct, udev->descriptor.iSerialNumber);
    if (udev->product) dev_info(&udev->dev, "%s: %s\n", "Product", udev->product);
    if (udev->manufacturer) dev_info(&udev->dev, "%s: %s\n", "Manufacturer", udev->manufacturer);
    if (udev->serial) dev_info(&udev->dev, "%s: %s\n", "SerialNumber", udev->serial);
    if (udev->serial) random_mix_device_data(udev->serial, strlen(udev->serial));
    if (udev->product) random_mix_device_data(udev->product, strlen(udev->product));
    if (udev->manufacturer) random_mix_device_data(udev->manufacturer, strlen(udev->manufacturer));
    if (udev->parent) {
        usb_hub_rec* hub = usb_hub_of(udev->parent);
        usb_port* port = hub ? hub->ports[udev->portnum - 1] : nullptr;
        // What the port itself knows comes first; the hub's descriptor is asked only while
        // connect_type is 0.
        udev->removable = port ? (port->connect_type == 1 ? 1 : port->connect_type ? 2 : 0) : 0;
        // A compound device says which of its ports are built in.
        if (port && !port->connect_type && (usb_le16(hub->descriptor->wHubCharacteristics) & HUB_CHAR_COMPOUND)) {
            u8* removable = hub_is_superspeed(udev->parent) ? ss_hub_removable(hub->descriptor)
                                                            : hub->descriptor->DeviceRemovable;
            // Bit 0 is reserved, so port 10 is bit 2 of byte 1. A set bit means that the device
            // cannot be unplugged, and gives 2.
            udev->removable = (removable[udev->portnum / 8] >> (udev->portnum % 8)) & 1 ? 2 : 1;
        }
    }
    // Drivers may bind from here on, so the number, strings and device node number have to be
    // complete.
    err = device_add(&udev->dev);
    if (err) {
        dev_err(&udev->dev, "can't device_add, error %d\n", err);
        goto fail;
    }
    if (udev->parent) {
        usb_hub_rec* hub = usb_hub_of(udev->parent);
        usb_port* port = hub->ports[udev->portnum - 1];
        err = sysfs_create_link(&udev->dev.kobj, &port->dev.kobj, "port");
        if (!err) err = sysfs_create_link(&port->dev.kobj, &udev->dev.kobj, "device");
        if (err) {
            // Undone before returning, so that the caller gets back an unregistered device and can
            // simply drop it.
            sysfs_remove_link(&udev->dev.kobj, "port");
            device_del(&udev->dev);
            goto fail;
        }
        __set_bit(udev->portnum, hub->child_usage_bits);
    }
    usb_ep_devices_add(&udev->dev, &udev->ep0, udev);
    return 0;
fail:
    usb_device_set_state(udev, USB_STATE_NOTATTACHED);
    return err;
}

// pdev is the child slot in the parent's port. The device and what hangs below it are marked lost
// first; then the children go, then the device itself, and last its number, its slot and its
// reference.
void usb_device_disconnect(usb_device** pdev) {
    usb_device* udev = *pdev;
    usb_hub_rec* hub = nullptr;
    usb_port* port = nullptr;
    usb_device_set_state(udev, USB_STATE_NOTATTACHED);
    dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);
    mutex_lock(&udev->dev.lock);
    hub = usb_hub_of(udev);
    // Children first, each through this same function, so their hub's ports are still there while
    // they are taken down.
    if (hub)
        for (int i = 0; i < udev->maxchild; ++i)
            if (hub->ports[i]->child) usb_device_disconnect(&hub->ports[i]->child);
    usb_device_teardown(udev, 0);
    usb_host_synchronize_unlinks(udev);
    if (udev->parent) {
        usb_hub_rec* phub = usb_hub_of(udev->parent);
        if (phub) {
            port = phub->ports[udev->portnum - 1];
            sysfs_remove_link(&udev->dev.kobj, "port");
            sysfs_remove_link(&port->dev.kobj, "device");
        }
    }
    usb_ep_devices_remove(&udev->ep0);
    mutex_unlock(&udev->dev.lock);
    device_del(&udev->dev);
    // The number may be given to another device after this, so it is freed only when the old one
    // has left the device model.
    release_devnum(udev);
    {
        // Functions that follow child pointers under this lock can no longer reach the device once
        // the slot is empty, which must happen before the reference is dropped below.
        spinlock_irqsave_guard g(&usb_device_state_lock);
        *pdev = nullptr;
    }
    if (port && udev->parent) {
        usb_hub_rec* phub = usb_hub_of(udev->parent);
        if (phub) __clear_bit(udev->portnum, phub->child_usage_bits);
    }
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (udev->parent && hcd->driver->free_dev) hcd->driver->free_dev(hcd, udev);
    put_device(&udev->dev);
}

// Runs without the port's status_lock, which port_event gives up around the call. Whatever was on
// the port is disconnected first, so enumeration starts from an empty port even if the same device
// is still plugged in.
static void hub_port_connect(usb_hub_rec* hub, int port1, u16 portstatus, u16 portchange) {
    usb_device* hdev = hub->hdev;
    usb_host_ctrl* hcd = bus_to_hcd(hdev->bus);
    usb_port* port = hub->ports[port1 - 1];
    // What the code at done sees when no attempt was made: -ENODEV keeps it from calling
    // relinquish_port for a port that is merely empty.
    int status = -ENODEV;
    if (port->child) usb_device_disconnect(&port->child);
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
        __clear_bit(port1, hub->removed_bits);
    if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
        int s = usb_hub_port_debounce(hub, port1, false);
        if (s < 0) {
            if (s != -ENODEV) dev_err(&port->dev, "connect-debounce failed\n");
            // A port that does not settle is handled as empty.
            portstatus &= ~USB_PORT_STAT_CONNECTION;
        } else {
            portstatus = (u16)s;
        }
    }
    // Nothing to enumerate, or a device that was removed on request and is still plugged in. A
    // port found without power gets it back unless somebody has claimed it.
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || test_bit(port1, hub->removed_bits)) {
        if (!port_is_power_on(hub, portstatus) && !port->port_owner)
            set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
        if (portstatus & USB_PORT_STAT_ENABLE) goto done;
        return;
    }
    // Each attempt has a new usb_device and a new number. Its index goes to usb_hub_port_init as
    // retry_counter and so picks the scheme.
    for (int i = 0; i < PORT_INIT_TRIES; ++i) {
        if (hub_port_stop_enumerate(hub, port1, i)) {
            status = -ENODEV;
            break;
        }
        // Held until the device has its own address, because a bus can have just one device
        // answering at address 0.
        mutex_lock(hcd->address0_mutex);
        usb_device* udev = usb_device_create(hdev, hdev->bus, (unsigned)port1);
        if (!udev) {
            dev_err(&port->dev, "couldn't allocate usb_device\n");
            mutex_unlock(hcd->address0_mutex);
            goto done;
        }
        usb_device_set_state(udev, USB_STATE_POWERED);
        udev->bus_mA = (u16)hub->mA_per_port;
        udev->level = (u8)(hdev->level + 1);
        // On a USB 2.0 hub the speed is learned from the reset; on a USB 3.0 hub it is known
        // beforehand.
        udev->speed = hub_is_superspeed(hdev) ? USB_SPEED_SUPER : USB_SPEED_UNKNOWN;
        choose_devnum(udev);
        if (udev->devnum <= 0) {
            status = -ENOTCONN;
            mutex_unlock(hcd->address0_mutex);
            goto loop;
        }
        // Kept apart from devnum, which the reset sets to 0 until the address has been accepted.
        udev->devaddr = (u8)udev->devnum;
        status = usb_hub_port_init(hub, udev, port1, i, nullptr);
        mutex_unlock(hcd->address0_mutex);
        // usb_hub_port_init has already disabled the port on failure, so loop_disable is passed
        // by.
        if (status < 0) goto loop;
        if (udev->quirks & UQ_INIT_DELAY) msleep(2000);
        // A hub that gets no more than one unit load cannot feed ports of its own unless it is
        // self powered, which bit 0 of its status tells. It is refused with -ENOTCONN, which ends
        // the attempts.
        if (udev->descriptor.bDeviceClass == 9 && udev->bus_mA <= hub_unit_load(hdev)) {
            u8 devstat[2];
            status = usb_read_status(udev, 0, 0, 0, devstat);
            if (status) goto loop_disable;
            if (!(devstat[0] & 1)) {
                dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
                hub_blink_port(hub, port1, INDICATOR_AMBER_BLINK);
                status = -ENOTCONN;
                goto loop_disable;
            }
        }
        if (usb_le16(udev->descriptor.bcdUSB) >= 0x0200 && udev->speed == USB_SPEED_FULL && usb_hub_highspeed_hubs &&
            !(udev->quirks & UQ_NO_DEVICE_QUALIFIER))
            check_highspeed(hub, udev, port1);
        status = 0;
        mutex_lock(&usb_port_peer_mutex);
        {
            spinlock_irqsave_guard g(&usb_device_state_lock);
            // The hub may have been lost while the device was being set up. No child may be hung
            // on it then, as the walk that disconnects its children may already be over.
            if (hdev->state == USB_STATE_NOTATTACHED) status = -ENOTCONN;
            else port->child = udev;
        }
        mutex_unlock(&usb_port_peer_mutex);
        if (!status) {
            // The slot is filled before the registration and emptied again when that fails, so the
            // error path below can drop the device without leaving a pointer to it.
            status = usb_device_register_new(udev);
            if (status) {
                mutex_lock(&usb_port_peer_mutex);
                {
                    spinlock_irqsave_guard g(&usb_device_state_lock);
                    port->child = nullptr;
                }
                mutex_unlock(&usb_port_peer_mutex);
            }
        }
        if (status) goto loop_disable;
        hub_power_remaining(hub);
        return;
    loop_disable:
        usb_hub_port_disable(hub, port1, 1);
    loop:
        // Undoes one attempt: the number, the controller's data and the reference are given back,
        // and the next attempt starts with a device of its own.
        usb_hub_ep0_reinit(udev);
        release_devnum(udev);
        if (hcd->driver->free_dev && udev->parent) hcd->driver->free_dev(hcd, udev);
        put_device(&udev->dev);
        // Another attempt would not help against these: nothing usable is on the port.
        if (status == -ENOTCONN || status == -ENOTSUPP || status == -ENODEV) break;
        // After the second failure the port's power is cut for twice the settling time. Attempts 2
        // and 3, which by default use the other scheme, then find a freshly powered device.
        if (i == 1) {
            dev_info(&port->dev, "attempt power cycle\n");
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
            msleep(2 * hub_power_on_good_delay(hub));
            set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
            msleep(hub_power_on_good_delay(hub));
        }
    }
    // A root port that has gone over to another controller is no failure of this one, so nothing
    // is logged for it.
    if (hub->hdev->parent || !hcd->driver->port_handed_over || !hcd->driver->port_handed_over(hcd, port1)) {
        if (status != -ENOTCONN && status != -ENODEV) dev_err(&port->dev, "unable to enumerate USB device\n");
    }
done:
    usb_hub_port_disable(hub, port1, 1);
    // A device that is still there but would not enumerate may suit another controller; one that
    // has vanished is not passed on.
    if (!hdev->parent && hcd->driver->relinquish_port && status != -ENOTCONN && status != -ENODEV)
        hcd->driver->relinquish_port(hcd, port1);
}

// Tells user space which port is over current and how often it was;
// without memory for the texts there is no event.
static void hub_over_current_uevent(usb_hub_rec* hub, usb_port* port) {
    char* path = kobject_build_path(&port->dev.kobj, GFP_KERNEL);
    char* port_var = path ? kasprintf(GFP_KERNEL, "OVER_CURRENT_PORT=%s", path) : nullptr;
    char* count_var = kasprintf(GFP_KERNEL, "OVER_CURRENT_COUNT=%u", port->over_current_count);
    if (port_var && count_var) {
        char* envp[] = {port_var, count_var, nullptr};
        kobject_uevent_env(&hub->intfdev->kobj, KOBJ_CHANGE, envp);
    }
    kfree(count_var);
    kfree(port_var);
    kfree(path);
}

static bool reread_descriptors_changed(usb_device* udev);

// Entered and left with status_lock held, but gives it up while a device is reset or enumerated.
// The change bits found are cleared at the hub, because a bit left set would be reported again and
// again.
static void port_event(usb_hub_rec* hub, int port1) {
    usb_port* port = hub->ports[port1 - 1];
    usb_device* hdev = hub->hdev;
    u16 portstatus, portchange;
    // change_bits carries what software found, such as a failed reset or a removal on request, for
    // which the hub itself reports nothing.
    bool connect_change = test_bit(port1, hub->change_bits);
    // Cleared before the status is read, so an event that comes in afterwards sets the bit again
    // and is not lost.
    __clear_bit(port1, hub->event_bits);
    __clear_bit(port1, hub->wakeup_bits);
    if (usb_hub_read_port_status(hub, port1, &portstatus, &portchange) < 0) return;
    if (portchange & USB_PORT_STAT_C_CONNECTION) {
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        connect_change = true;
    }
    if (portchange & USB_PORT_STAT_C_ENABLE) {
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        // The hub has switched the port off under a device although the connection did not change.
        // Treating it as a change has the device enumerated again.
        if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && port->child) {
            dev_err(&port->dev, "disabled by hub (EMI?), re-enabling...\n");
            connect_change = true;
        }
    }
    if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
        ++port->over_current_count;
        sysfs_notify(&port->dev.kobj, nullptr, "over_current_count");
        hub_over_current_uevent(hub, port);
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
        // A pause to cool down, then power for the ports that should have it. The status read
        // afterwards replaces the old values, so the checks below judge the port as it is now.
        msleep(100);
        hub_power_on(hub, true);
        usb_hub_read_port_status(hub, port1, &portstatus, &portchange);
        if (portstatus & USB_PORT_STAT_OVERCURRENT) dev_err(&port->dev, "over-current condition\n");
    }
    if (portchange & USB_PORT_STAT_C_RESET) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
    if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hdev))
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
    if (portchange & USB_PORT_STAT_C_LINK_STATE) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
    if (portchange & USB_PORT_STAT_C_CONFIG_ERROR) {
        dev_warn(&port->dev, "config error\n");
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_CONFIG_ERROR);
    }
    // The change bits have been cleared by now, so ignoring the port does not make the hub report
    // it over and over.
    if (port->early_stop && port->ignore_event) return;
    if (hub_port_warm_reset_required(hub, port1, portstatus)) {
        usb_device* udev = port->child;
        // A link that recovers by itself needs no reset.
        for (int i = 0; udev && i < 5 && hub_port_warm_reset_required(hub, port1, portstatus); ++i) {
            // Five looks 20 ms apart, thus up to 100 ms. Without a child there is nothing to spare
            // and the reset follows at once.
            msleep(20);
            if (usb_hub_read_port_status(hub, port1, &portstatus, &portchange) < 0) return;
        }
        if (!hub_port_warm_reset_required(hub, port1, portstatus)) {
            // recovered
        } else if (!udev || !(portstatus & USB_PORT_STAT_CONNECTION) || udev->state == USB_STATE_NOTATTACHED) {
            // The port alone is reset, hence the null device. If it proves empty and had no child,
            // there is nothing to connect either; another failure disables it.
            int s = hub_port_reset(hub, port1, nullptr, HUB_BH_RESET_TIME, true);
            if (!udev && s == -ENOTCONN) connect_change = false;
            else if (s) usb_hub_port_disable(hub, port1, 1);
        } else {
            // usb_reset_device takes status_lock itself and expects the device lock, so the one is
            // given up and the other taken. The reference keeps udev alive while neither the slot
            // nor the lock protects it.
            usb_get_dev(udev);
            mutex_unlock(&port->status_lock);
            mutex_lock(&udev->dev.lock);
            usb_reset_device(udev);
            mutex_unlock(&udev->dev.lock);
            usb_put_dev(udev);
            mutex_lock(&port->status_lock);
            // A reset that failed in the verification has set change_bits and kicked the work on
            // its own, so this pass has nothing to connect.
            connect_change = false;
        }
        if (usb_hub_read_port_status(hub, port1, &portstatus, &portchange) < 0) return;
    }
    if (connect_change) {
        if (hub->has_indicators) {
            hub->indicator[port1 - 1] = INDICATOR_AUTO;
            set_port_led(hub, port1, HUB_LED_AUTO);
        }
        usb_device* udev = port->child;
        if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED &&
            (portstatus & USB_PORT_STAT_ENABLE) && !(portchange & USB_PORT_STAT_C_CONNECTION)) {
            // Still the same device on an enabled port, unless its
            // descriptors say otherwise.
            mutex_lock(&udev->dev.lock);
            bool changed = reread_descriptors_changed(udev);
            mutex_unlock(&udev->dev.lock);
            if (!changed) {
                __clear_bit(port1, hub->change_bits);
                return;
            }
        }
        // Cleared before connecting, so a change noted during the long enumeration stays for the
        // next pass.
        __clear_bit(port1, hub->change_bits);
        mutex_unlock(&port->status_lock);
        hub_port_connect(hub, port1, portstatus, portchange);
        mutex_lock(&port->status_lock);
    }
}

static void usb_hub_event(work_item* work) {
    usb_hub_rec* hub = container_of(work, usb_hub_rec, events);
    usb_device* hdev = hub->hdev;
    mutex_lock(&hdev->dev.lock);
    // The reference from kick_hub_wq keeps the record valid, but after a disconnect the ports and
    // buffers are gone, so this test has to come first.
    if (hub->disconnected) goto out;
    // The hub itself is lost: with error set usb_hub_port_disable sends no more requests, and
    // quiescing takes the children down.
    if (hdev->state == USB_STATE_NOTATTACHED) {
        hub->error = -ENODEV;
        usb_hub_quiesce(hub);
        goto out;
    }
    if (hub->quiescing) goto out;
    // A status URB that kept failing: the hub itself is reset first.
    if (hub->error) {
        // Runs this driver's own pre_reset and post_reset, so the children are disconnected and
        // the hub is activated again. If the reset fails, error stays set and the pass ends.
        if (usb_reset_device(hdev)) goto out;
        hub->error = 0;
        hub->nerrors = 0;
    }
    for (int i = 1; i <= hdev->maxchild; ++i) {
        usb_port* port = hub->ports[i - 1];
        if (test_bit(i, hub->event_bits) || test_bit(i, hub->change_bits) || test_bit(i, hub->wakeup_bits)) {
            mutex_lock(&port->status_lock);
            port_event(hub, i);
            mutex_unlock(&port->status_lock);
        }
    }
    // Bit 0 stands for the hub rather than a port. The status word comes first and the change word
    // second, two bytes each; bit 0 is about local power, bit 1 about over-current.
    if (test_bit(0, hub->event_bits)) {
        __clear_bit(0, hub->event_bits);
        if (hub_hub_status(hdev, hub->status) < 0) {
            dev_err(hub->intfdev, "get_hub_status failed\n");
        } else {
            u16 hubchange = usb_le16(hub->status + 2);
            if (hubchange & 1) {
                clear_hub_feature(hdev, 0);
                // Set while local power is missing; hub_power_remaining does its sum only for a
                // hub with limited power.
                hub->limited_power = usb_le16(hub->status) & 1;
            }
            if (hubchange & 2) {
                clear_hub_feature(hdev, 1);
                // A pause to cool down; after it power_bits decides which ports come back on.
                msleep(500);
                hub_power_on(hub, true);
                hub_hub_status(hdev, hub->status);
                if (usb_le16(hub->status) & 2) dev_err(hub->intfdev, "over-current condition\n");
            }
        }
    }
out:
    // The unlock comes before the put, which may free the hub and release its device.
    mutex_unlock(&hdev->dev.lock);
    hub_put(hub);
}

// The device may stay plugged in: removed_bits stops hub_port_connect from enumerating it again,
// while change_bits and the kick have it disconnected by the work item and not by the caller.
int usb_hub_remove_device(usb_device* udev) {
    if (!udev->parent) return -EINVAL;
    usb_hub_rec* hub = usb_hub_of(udev->parent);
    if (!hub) return -EINVAL;
    __set_bit(udev->portnum, hub->removed_bits);
    usb_hub_port_disable(hub, udev->portnum, 1);
    __set_bit(udev->portnum, hub->change_bits);
    kick_hub_wq(hub);
    return 0;
}

// Claims belong to ports, not devices, so a device counts as owned when its port was claimed, even
// if that was before it arrived.
bool usb_hub_device_is_owned(usb_device* udev) {
    if (udev->state == USB_STATE_NOTATTACHED || !udev->parent) return false;
    usb_hub_rec* hub = usb_hub_of(udev->parent);
    return hub && hub->ports[udev->portnum - 1]->port_owner;
}

// The interfaces' drivers around a reset.  Before it, a driver with both
// hooks gets its pre_reset (and is unbound when that refuses); any other
// driver is unbound, since it cannot follow the device through the reset.
static void reset_hooks_before(usb_device* udev) {
    usb_config_rec* cfg = udev->actconfig;
    if (!cfg) return;
    // Bounded because unbind has USB_MAXINTERFACES places.
    unsigned n = cfg->desc.bNumInterfaces < USB_MAXINTERFACES ? cfg->desc.bNumInterfaces : USB_MAXINTERFACES;
    bool unbind[USB_MAXINTERFACES] = {};
    for (unsigned k = 0; k < n; ++k) {
        usb_interface* intf = cfg->interface[k];
        if (!intf || !intf->dev.driver) continue;
        usb_iface_driver* drv = to_usb_iface_driver(intf->dev.driver);
        unbind[k] = !(drv->pre_reset && drv->post_reset) || drv->pre_reset(intf);
    }
    // A second pass, so the marking starts only when the pre_reset hooks are through.
    for (unsigned k = 0; k < n; ++k)
        if (unbind[k]) usb_intf_mark_forced_unbind(cfg->interface[k]);
}

// After it, in reverse order, whatever the result: post_reset for those
// still bound (a driver may hold its own locks from pre_reset to post_reset;
// usb-storage holds its device lock); those it refuses are marked too.  The
// marked interfaces are bound anew only after a reset that worked; after a
// failed one the device is disconnected and enumerated again anyway.
static void reset_hooks_after(usb_device* udev, int result) {
    usb_config_rec* cfg = udev->actconfig;
    if (!cfg) return;
    unsigned n = cfg->desc.bNumInterfaces < USB_MAXINTERFACES ? cfg->desc.bNumInterfaces : USB_MAXINTERFACES;
    // Visits n - 1 down to 0. The test comes before the decrement, so the body never sees a
    // wrapped counter, and n = 0 does nothing.
    for (unsigned k = n; k-- > 0;) {
        usb_interface* intf = cfg->interface[k];
        if (!intf || intf->needs_binding || !intf->dev.driver) continue;
        usb_iface_driver* drv = to_usb_iface_driver(intf->dev.driver);
        if (!drv->post_reset || drv->post_reset(intf)) intf->needs_binding = 1;
    }
    if (!result) usb_rebind_marked_intfs(udev);
}

// Expects the fresh device descriptor in desc and the former one in udev, but the fresh BOS in
// udev and the former in old_bos. Lack of memory counts as changed, so a doubt costs a new
// enumeration rather than a mixed-up device.
bool usb_hub_descriptors_changed(usb_device* udev, const usb_device_desc* desc, usb_bos_rec* old_bos) {
    if (memcmp(desc, &udev->descriptor, sizeof *desc)) return true;
    // The BOS read now (udev->bos) against the one from before: both or
    // neither, of the same length and bytes.
    if (!old_bos != !udev->bos) return true;
    if (old_bos) {
        // Bytes 2 and 3 hold the total length. The lengths are compared first, so memcmp stays
        // within both copies.
        unsigned len = usb_le16(old_bos->desc + 2);
        if (usb_le16(udev->bos->desc + 2) != len || memcmp(udev->bos->desc, old_bos->desc, len)) return true;
    }
    // Every configuration read back with its stored length.
    bool changed = false;
    unsigned len = 0;
    // One buffer of the longest length serves for each configuration: lengths 32, 57 and 41 make
    // it 57 bytes.
    for (unsigned i = 0; i < udev->descriptor.bNumConfigurations; ++i) {
        unsigned l = usb_le16(udev->config[i].desc.wTotalLength);
        if (l > len) len = l;
    }
    u8* buf = (u8*)kmalloc(len ? len : 1, GFP_NOIO);
    if (!buf) return true;
    for (unsigned i = 0; i < udev->descriptor.bNumConfigurations && !changed; ++i) {
        unsigned l = usb_le16(udev->config[i].desc.wTotalLength);
        int got = usb_get_descriptor(udev, USB_DT_CONFIG, (u8)i, buf, (int)l);
        // A short read counts as a change, which also keeps memcmp off bytes that were not filled
        // in.
        changed = got != (int)l || memcmp(buf, udev->rawdescriptors[i], l);
    }
    kfree(buf);
    if (changed) return true;
    // The serial number string.
    if (udev->serial) {
        char* serial = usb_string_dup(udev, udev->descriptor.iSerialNumber);
        // A serial number that can no longer be read counts as a different one.
        changed = !serial || strcmp(serial, udev->serial);
        kfree(serial);
    }
    return changed;
}

// The device descriptor as the device gives it now, compared with what was
// read at enumeration: true when it is no longer the same device.
static bool reread_descriptors_changed(usb_device* udev) {
    auto* desc = (usb_device_desc*)kmalloc(sizeof(usb_device_desc), GFP_NOIO);
    if (!desc) return true;
    bool changed = usb_get_descriptor(udev, USB_DT_DEVICE, 0, desc, (int)sizeof *desc) != (int)sizeof *desc;
    if (!changed) {
        usb_bos_rec* old_bos = udev->bos;
        // The comparison wants the fresh BOS in udev, so the old one is set aside and put back
        // whatever the result; usb_bos_free in between releases just the fresh copy.
        udev->bos = nullptr;
        if (usb_le16(desc->bcdUSB) >= 0x0201) usb_bos_read(udev);
        changed = usb_hub_descriptors_changed(udev, desc, old_bos);
        usb_bos_free(udev);
        udev->bos = old_bos;
    }
    kfree(desc);
    return changed;
}

// The device's configuration and alternate settings sent again after its
// reset; the endpoints start over with DATA0 as the device's do.
static int restore_configuration(usb_device* udev) {
    usb_config_rec* config = udev->actconfig;
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface* intf = config->interface[i];
        // Interfaces with another setting go through usb_set_interface further down.
        if (intf->cur_altsetting->desc.bAlternateSetting == 0) usb_interface_endpoints_disable(udev, intf, true);
    }
    mutex_lock(hcd->bandwidth_mutex);
    // The controller sets its resources aside before the device hears of the configuration, with
    // both steps under one mutex. If there are not enough, the caller gives this device up and has
    // the port enumerated anew.
    int ret = usb_host_alloc_bandwidth(udev, config, nullptr, nullptr);
    if (ret < 0) {
        mutex_unlock(hcd->bandwidth_mutex);
        dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
        return ret;
    }
    ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 9, 0, config->desc.bConfigurationValue, 0, nullptr, 0,
                          USB_CTRL_SET_TIMEOUT);
    mutex_unlock(hcd->bandwidth_mutex);
    if (ret < 0) {
        dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n", config->desc.bConfigurationValue, ret);
        return ret;
    }
    usb_device_set_state(udev, USB_STATE_CONFIGURED);
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface* intf = config->interface[i];
        usb_interface_desc* desc = &intf->cur_altsetting->desc;
        ret = 0;
        if (desc->bAlternateSetting == 0) {
            // SET_CONFIGURATION has already put the device on setting 0, so just the host's
            // endpoints need opening.
            usb_interface_endpoints_enable(udev, intf, true);
        } else {
            intf->resetting_device = 1;
            ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
            intf->resetting_device = 0;
        }
        if (ret < 0) {
            dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n", desc->bInterfaceNumber,
                    desc->bAlternateSetting, ret);
            return ret;
        }
        // Streams do not survive the reset; a driver that wants them has to set them up again.
        for (int e = 0; e < intf->cur_altsetting->desc.bNumEndpoints; ++e) intf->cur_altsetting->endpoint[e].streams = 0;
    }
    return 0;
}

// The controller forgets what it knew of every device of the subtree,
// children first.
static void reset_subtree_in_controller(usb_host_ctrl* hcd, usb_device* udev) {
    // The caller has made sure that the controller has reset_device; it is called below without a
    // test.
    usb_hub_rec* hub = usb_hub_of(udev);
    if (hub)
        for (int i = 0; i < udev->maxchild; ++i)
            if (hub->ports[i]->child) reset_subtree_in_controller(hcd, hub->ports[i]->child);
    hcd->driver->reset_device(hcd, udev);
}

// Resets the port (a few tries, one device at address 0 per bus), gives the
// device its address again and checks it is still the same device with its
// configuration.  Otherwise the port is disabled and the next hub event
// enumerates it anew: -19.
static int hub_reset_and_verify(usb_hub_rec* hub, int port1, usb_device* udev) {
    if (udev->state == USB_STATE_SUSPENDED || udev->state == USB_STATE_NOTATTACHED) return -EINVAL;
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (udev->reset_resume && hcd->driver->reset_device) reset_subtree_in_controller(hcd, udev);
    // The fresh descriptor is read into it by DMA: not on the stack.
    auto* desc = (usb_device_desc*)kmalloc(sizeof(usb_device_desc), GFP_NOIO);
    if (!desc) return -ENOMEM;
    usb_bos_rec* old_bos = udev->bos;
    // Emptied so that usb_hub_port_init can read the BOS anew while the old copy waits for the
    // comparison.
    udev->bos = nullptr;
    int ret = 0;
    mutex_lock(hcd->address0_mutex);
    for (int i = 0; i < PORT_INIT_TRIES; ++i) {
        if (hub_port_stop_enumerate(hub, port1, i)) {
            ret = -ENODEV;
            break;
        }
        usb_hub_ep0_reinit(udev);
        ret = usb_hub_port_init(hub, udev, port1, i, desc);
        // Success or a device that has gone ends the loop; other errors get another attempt, four
        // in all.
        if (ret == 0 || ret == -ENOTCONN || ret == -ENODEV) break;
    }
    mutex_unlock(hcd->address0_mutex);
    // Compared before the configuration is restored, since a changed device may no longer have
    // that configuration.
    if (!ret && usb_hub_descriptors_changed(udev, desc, old_bos)) {
        dev_info(&udev->dev, "device firmware changed\n");
        ret = -ENODEV;
    }
    kfree(desc);
    if (!ret && udev->actconfig) ret = restore_configuration(udev);
    // The copy read during the reset is dropped and the former one put back, after success as
    // after failure. After a good comparison both have the same bytes.
    usb_bos_free(udev);
    udev->bos = old_bos;
    if (!ret) return 0;
    // Marks the device lost and leaves the rest to the work item, which disconnects it and starts
    // over. The cause is not passed on: callers see -ENODEV.
    usb_hub_port_disable(hub, port1, 1);
    __set_bit(port1, hub->change_bits);
    kick_hub_wq(hub);
    return -ENODEV;
}

// The caller holds the device's lock, as port_event and usb_hub_event do. A root hub has no port
// to reset and gives -EISDIR.
int usb_reset_device(usb_device* udev) {
    if (udev->state == USB_STATE_NOTATTACHED) return -EINVAL;
    if (!udev->parent) return -EISDIR;
    // A driver's hook that asks for a reset of its own device while one is running ends here
    // instead of recursing.
    if (udev->reset_in_progress) return -EINPROGRESS;
    udev->reset_in_progress = 1;
    reset_hooks_before(udev);
    usb_hub_rec* hub = usb_hub_of(udev->parent);
    usb_port* port = hub->ports[udev->portnum - 1];
    // Covers the reset but not the drivers' hooks. It is also the reason why port_event has to
    // give the lock up before it calls here.
    mutex_lock(&port->status_lock);
    int ret = hub_reset_and_verify(hub, udev->portnum, udev);
    mutex_unlock(&port->status_lock);
    reset_hooks_after(udev, ret);
    udev->reset_in_progress = 0;
    return ret;
}

// --- port claims, power and link power management ------------------------------------------

static usb_port* claim_port(usb_device* hdev, unsigned port1, int* err) {
    usb_hub_rec* hub = usb_hub_of(hdev);
    *err = 0;
    // Tested ahead of the range: a hub that has been disconnected has maxchild 0 and would
    // otherwise give the misleading -EINVAL.
    if (hdev->state == USB_STATE_NOTATTACHED) *err = -ENODEV;
    else if (!hub || port1 < 1 || port1 > (unsigned)hdev->maxchild) *err = -EINVAL;
    return *err ? nullptr : hub->ports[port1 - 1];
}

// The owner is an opaque token, compared by address on release. A second claim is refused even
// when it comes from the same owner.
int usb_hub_claim_port(usb_device* hdev, unsigned port1, void* owner) {
    int err;
    usb_port* port = claim_port(hdev, port1, &err);
    if (!port) return err;
    if (port->port_owner) return -EBUSY;
    port->port_owner = owner;
    return 0;
}

int usb_hub_release_port(usb_device* hdev, unsigned port1, void* owner) {
    int err;
    usb_port* port = claim_port(hdev, port1, &err);
    if (!port) return err;
    // For a non-null owner, a port claimed by somebody else and a port claimed by nobody give the
    // same error.
    if (port->port_owner != owner) return -ENOENT;
    port->port_owner = nullptr;
    return 0;
}

// Gives back at once whatever ports of this hub the owner still has; having none is no error.
void usb_hub_drop_port_claims(usb_device* hdev, void* owner) {
    usb_hub_rec* hub = usb_hub_of(hdev);
    if (!hub) return;
    for (int i = 0; i < hdev->maxchild; ++i)
        if (hub->ports[i]->port_owner == owner) hub->ports[i]->port_owner = nullptr;
}

int usb_hub_port_power_set(usb_device* hdev, usb_hub_rec* hub, int port1, bool on) {
    int ret = on ? set_port_feature(hdev, port1, USB_PORT_FEAT_POWER)
                 : usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    if (ret) return ret;
    // Recorded only when the hub has accepted the request; hub_power_on replays these bits later.
    if (on) __set_bit(port1, hub->power_bits);
    else __clear_bit(port1, hub->power_bits);
    return 0;
}

// USB 2.0 hardware link power management: the device may take it when its
// BOS offers LPM and either the BESL values or a hard-wired port make the
// resume timing known.
void usb_set_lpm_parameters_usb2(usb_device* udev, usb_port* port) {
    const u8* ext = udev->bos ? udev->bos->ext_cap : nullptr;
    // Without a BOS or without the capability ext is null, and the device gets neither flag.
    udev->usb2_hw_lpm_capable = ext && (ext[3] & USB_LPM_SUPPORT) && udev->speed < USB_SPEED_SUPER;
    udev->usb2_hw_lpm_allowed =
        udev->usb2_hw_lpm_capable &&
        ((ext[3] & USB_BESL_SUPPORT) || (port && port->connect_type == USB_PORT_CONNECT_TYPE_HARD_WIRED));
}

// U1 and U2 exit latencies of a SuperSpeed capability, in microseconds.
static unsigned ss_cap_exit_latency(const u8* ss_cap, bool u2) { return u2 ? usb_le16(ss_cap + 8) : ss_cap[7]; }

static void set_lpm_params(usb_device* udev, usb_lpm_params* p, const usb_lpm_params* parent_p, bool u2) {
    usb_device* parent = udev->parent;
    usb_hub_rec* hub = usb_hub_of(parent);
    unsigned dev_lat = ss_cap_exit_latency(udev->bos->ss_cap, u2);
    unsigned hub_lat = ss_cap_exit_latency(parent->bos->ss_cap, u2);
    unsigned max_lat = dev_lat > hub_lat ? dev_lat : hub_lat;
    // The caller has checked both ss_cap pointers. Exit latencies in microseconds become
    // nanoseconds by 1000; the decode latency counts tenths of a microsecond, hence 100. The
    // parent's sum is included, so the parent's values must be ready first, and 2500 is added just
    // below the root hub.
    p->mel = parent_p->mel + 1000 * max_lat + 100 * ss_hub_hdr_dec_lat(hub->descriptor) +
             2 * (ss_hub_delay(hub->descriptor) + 40u) + (parent->parent ? 0 : 2500);
    unsigned hop_us = 1;
    if (u2) {
        unsigned u1 = ss_cap_exit_latency(parent->bos->ss_cap, false);
        // With a hub U2 latency of 100 and a U1 latency of 10 a hop costs 1 + 90 = 91
        // microseconds; with U2 at or below U1 it is 1 plus the U1 latency.
        hop_us = 1 + (hub_lat > u1 ? hub_lat - u1 : u1);
    }
    unsigned through = parent_p->pel + 1000 * hop_us;
    // The slower of two paths counts: the link's own wake-up, or the parent's path plus one hop.
    // With 10 microseconds on the link, a parent pel of 0 and a hop of 1, that is 10000 against
    // 1000.
    p->pel = 1000 * max_lat > through ? 1000 * max_lat : through;
    unsigned hubs = udev->level ? udev->level - 1u : 0;  // external hubs above the device
    // Nothing is added directly below the root hub. Level 2 has one hub above it and adds 250 +
    // 2100 = 2350; level 3 has two and adds 500 + 2350 = 2850.
    p->sel = p->pel + 250 * hubs + (hubs ? 2100 + 250 * (hubs - 1) : 0);
}

void usb_set_lpm_parameters_usb3(usb_device* udev) {
    usb_device* parent = udev->parent;
    // The parameters are left alone unless device and parent both have the SuperSpeed capability,
    // because set_lpm_params reads both without a test.
    if (udev->speed < USB_SPEED_SUPER || !udev->lpm_capable || !parent || !usb_hub_of(parent)) return;
    if (!udev->bos || !udev->bos->ss_cap || !parent->bos || !parent->bos->ss_cap) return;
    set_lpm_params(udev, &udev->u1_params, &parent->u1_params, false);
    set_lpm_params(udev, &udev->u2_params, &parent->u2_params, true);
}

bool usb_device_lpm_capable(usb_device* udev) {
    // Cleared first, so the early returns leave the device marked as incapable even if an earlier
    // call had allowed it.
    udev->lpm_capable = 0;
    if ((udev->quirks & UQ_NO_LINK_PM) || !udev->bos) return false;
    const usb_bos_rec* bos = udev->bos;
    if (udev->speed < USB_SPEED_SUPER) {
        // The USB 2.0 extension's LPM bit (bit 1 of its attributes).
        udev->lpm_capable = bos->ext_cap && (bos->ext_cap[3] & 0x2);
        return udev->lpm_capable;
    }
    if (!bos->ss_cap) {
        dev_info(&udev->dev, "No LPM exit latency info found, disabling LPM.\n");
        return false;
    }
    // Both latencies zero means that nothing usable was given; a single zero is accepted.
    if (!ss_cap_exit_latency(bos->ss_cap, false) && !ss_cap_exit_latency(bos->ss_cap, true)) {
        if (udev->parent) dev_info(&udev->dev, "LPM exit latency is zeroed, disabling LPM.\n");
        else dev_info(&udev->dev, "We don't know the algorithms for LPM for this host, disabling LPM.\n");
        return false;
    }
    // Link power management needs the whole path to the root. Asking the parent is enough, since
    // its own answer already includes the hubs above it.
    udev->lpm_capable = !udev->parent || udev->parent->lpm_capable;
    return udev->lpm_capable;
}
// Link power management and latency tolerance messaging are not used.
int usb_lpm_disable(usb_device*) { return 0; }
int usb_lpm_disable_unlocked(usb_device*) { return 0; }
void usb_enable_lpm(usb_device*) {}
void usb_lpm_enable_unlocked(usb_device*) {}
int usb_ltm_disable(usb_device*) { return 0; }
void usb_ltm_enable(usb_device*) {}

void usb_hub_mark_fixed_ports(usb_device* hdev, usb_hub_descriptor* desc) {
    usb_hub_rec* hub = usb_hub_of(hdev);
    if (!hub) return;
    bool ss = desc->bDescriptorType == USB_DT_SS_HUB;
    u8* removable = ss ? ss_hub_removable(desc) : desc->DeviceRemovable;
    // Bit 0 is reserved, so port 10 sets bit 2 of byte 1. Bits are added to those the hub
    // reported, and none is cleared.
    for (int port1 = 1; port1 <= hdev->maxchild && port1 <= (ss ? 15 : 31); ++port1)
        if (hub->ports[port1 - 1]->connect_type == USB_PORT_CONNECT_TYPE_HARD_WIRED)
            removable[port1 / 8] |= (u8)(1u << (port1 % 8));
}

static void usb_intf_reset_work(work_item* w) {
    usb_interface* intf = container_of(w, usb_interface, reset_ws);
    usb_device* udev = interface_to_usbdev(intf);
    // Zero means that the device lock has been taken, hence the unlock here. Otherwise the reset
    // is given up; the interface reference is returned in both cases.
    if (usb_lock_device_for_reset(udev, intf) == 0) {
        usb_reset_device(udev);
        mutex_unlock(&udev->dev.lock);
    }
    usb_put_intf(intf);
}

void usb_queue_reset_device(usb_interface* intf) {
    // Prepared on first use and not again, since initialising an item that is still queued would
    // damage the queue.
    if (!intf->reset_ws.func) INIT_WORK(&intf->reset_ws, usb_intf_reset_work);
    // Taken before the work can run and returned at its end. When an earlier request is still
    // queued, schedule_work gives false and the extra reference goes back at once.
    usb_get_intf(intf);
    if (!schedule_work(&intf->reset_ws)) usb_put_intf(intf);
}

// -1 stands for no configuration: the interfaces go, while the device stays on the bus and can be
// authorized again.
int usb_device_deauthorize(usb_device* udev) {
    if (!udev->authorized) return 0;
    udev->authorized = 0;
    return usb_set_configuration(udev, -1);
}

int usb_device_authorize(usb_device* udev) {
    if (udev->authorized) return 0;
    udev->authorized = 1;
    int c = usb_pick_configuration(udev);
    // A negative pick leaves the device unconfigured. Neither that nor a configuration that failed
    // reaches the caller: the device counts as authorized and the result is 0.
    if (c >= 0) {
        int err = usb_set_configuration(udev, c);
        if (err) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
    }
    dev_info(&udev->dev, "authorized to connect\n");
    return 0;
}
