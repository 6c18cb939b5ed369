// Force feedback: a table of effect slots per device, each owned by the
// open file that uploaded it; rumble converted to a periodic sine for
// devices that only know periodic effects.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "input-core.h"

namespace {
// Keeps a device's force feedback effects in a table of slots, where a non-null entry in
// effect_owners marks a slot as used. Creation allocates the table and hooks flush and event into
// the device; upload fills a slot once the driver accepts the effect, events play it, and erase or
// flush empties it. ff->mutex serialises upload, erase and flush, while event_lock covers the
// changes to the table that playback depends on.
int check_effect_access(ff_dev_state* ff, int effect_id, file* f) {
    if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id]) return -EINVAL;
    if (f && ff->effect_owners[effect_id] != f) return -EACCES;
    return 0;
}

// An effect may be replaced in place only by one of the same type and, if periodic, the same
// waveform: a sine cannot turn into a square.
bool check_effects_compatible(const ff_effect* e1, const ff_effect* e2) {
    return e1->type == e2->type && (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

bool compat_effect(ff_dev_state* ff, ff_effect* effect) {
    if (effect->type != FF_RUMBLE || !input_test_bit(FF_PERIODIC, ff->ffbit)) return false;
    // The strong motor counts twice the weak one.
    int magnitude = effect->u.rumble.strong_magnitude / 3 + effect->u.rumble.weak_magnitude / 6;
    effect->type = FF_PERIODIC;
    // The magnitude is worked out before this line because the rumble and periodic fields share
    // the union u. With both motors at 0xffff it is 21845 + 10922 = 32767, which just fits the s16
    // below.
    effect->u.periodic = {};
    effect->u.periodic.waveform = FF_SINE;
    effect->u.periodic.period = 50;
    effect->u.periodic.magnitude = (s16)magnitude;
    return true;
}

int erase_effect(input_dev* dev, int effect_id, file* f) {
    ff_dev_state* ff = dev->ff;
    int error = check_effect_access(ff, effect_id, f);
    if (error) return error;
    {
        // Stopping playback and clearing the owner form one locked step, so no event can restart
        // the effect while the driver's erase runs outside the spinlock.
        spinlock_irq_guard g(&dev->event_lock);
        if (ff->playback) ff->playback(dev, effect_id, 0);
        ff->effect_owners[effect_id] = nullptr;
    }
    if (ff->erase) {
        error = ff->erase(dev, effect_id);
        if (error) {
            spinlock_irq_guard g(&dev->event_lock);
            // The erase failed, so the slot returns to its owner and the next upload does not take
            // it as free.
            ff->effect_owners[effect_id] = f;
            return error;
        }
    }
    return 0;
}
}  // namespace

extern "C" int input_ff_upload_effect(input_dev* dev, ff_effect* effect, file* f) {
    ff_dev_state* ff = dev->ff;
    if (!input_test_bit(EV_FF, dev->evbit)) return -ENOSYS;
    // Without an upload operation the driver drives its motors from its
    // own event hook: an effect stored here could never play.
    if (!ff->upload) return -ENOSYS;
    if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !input_test_bit(effect->type, dev->ffbit))
        return -EINVAL;
    if (effect->type == FF_PERIODIC &&
        (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
         !input_test_bit(effect->u.periodic.waveform, dev->ffbit)))
        return -EINVAL;
    if (!input_test_bit(effect->type, ff->ffbit) && !compat_effect(ff, effect)) return -EINVAL;
    mutex_guard g(&ff->mutex);
    ff_effect* old;
    int id;
    if (effect->id == -1) {
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id]) break;
        if (id >= ff->max_effects) return -ENOSPC;
        // The slot number is stored before the driver is called, so both the driver and the caller
        // see the real id instead of -1.
        effect->id = (s16)id;
        old = nullptr;
    } else {
        id = effect->id;
        int ret = check_effect_access(ff, id, f);
        if (ret) return ret;
        old = &ff->effects[id];
        if (!check_effects_compatible(effect, old)) return -EINVAL;
    }
    int ret = ff->upload(dev, effect, old);
    if (ret) return ret;
    // Nothing is stored until the driver has accepted the effect, so a failed replacement leaves
    // the old one in the table.
    spinlock_irq_guard lg(&dev->event_lock);
    ff->effects[id] = *effect;
    ff->effect_owners[id] = f;
    return 0;
}

extern "C" int input_ff_erase_effect(input_dev* dev, int effect_id, file* f) {
    ff_dev_state* ff = dev->ff;
    if (!input_test_bit(EV_FF, dev->evbit)) return -ENOSYS;
    mutex_guard g(&ff->mutex);
    return erase_effect(dev, effect_id, f);
}

extern "C" int input_ff_flush(input_dev* dev, file* f) {
    ff_dev_state* ff = dev->ff;
    if (!ff) return 0;
    mutex_guard g(&ff->mutex);
    // Results are ignored: empty slots answer -EINVAL and slots of other files -EACCES, and the
    // loop simply moves on.
    for (int i = 0; i < ff->max_effects; i++) erase_effect(dev, i, f);
    return 0;
}

extern "C" int input_ff_event(input_dev* dev, unsigned int type, unsigned int code, int value) {
    ff_dev_state* ff = dev->ff;
    if (type != EV_FF || !ff) return 0;
    switch (code) {
    case FF_GAIN:
        if (!input_test_bit(FF_GAIN, dev->ffbit) || value > 0xffff) break;
        if (ff->set_gain) ff->set_gain(dev, (u16)value);
        break;
    case FF_AUTOCENTER:
        if (!input_test_bit(FF_AUTOCENTER, dev->ffbit) || value > 0xffff) break;
        if (ff->set_autocenter) ff->set_autocenter(dev, (u16)value);
        break;
    default:
        // Here code is an effect id. The null file skips the owner test, so the slot only has to
        // be in use.
        if (check_effect_access(ff, (int)code, nullptr) == 0 && ff->playback) ff->playback(dev, (int)code, value);
        break;
    }
    return 0;
}

extern "C" int input_ff_create(input_dev* dev, unsigned int max_effects) {
    if (!max_effects) {
        dev_err(&dev->dev, "cannot allocate device without any effects\n");
        return -EINVAL;
    }
    if (max_effects > FF_MAX_EFFECTS) {
        dev_err(&dev->dev, "cannot allocate more than FF_MAX_EFFECTS effects\n");
        return -EINVAL;
    }
    auto* ff = (ff_dev_state*)kzalloc(sizeof(ff_dev_state), GFP_KERNEL);
    if (!ff) return -ENOMEM;
    ff->effect_owners = (file**)kcalloc(max_effects, sizeof(file*), GFP_KERNEL);
    if (!ff->effect_owners) {
        kfree(ff);
        return -ENOMEM;
    }
    ff->effects = (ff_effect*)kcalloc(max_effects, sizeof(ff_effect), GFP_KERNEL);
    if (!ff->effects) {
        kfree(ff->effect_owners);
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = (int)max_effects;
    mutex_init(&ff->mutex);
    dev->ff = ff;
    dev->flush = input_ff_flush;
    dev->event = input_ff_event;
    input_set_bit(EV_FF, dev->evbit);
    // This copy must precede the next line: rumble set in dev->ffbit but absent from ff->ffbit is
    // what makes an upload go through compat_effect.
    memcpy(ff->ffbit, dev->ffbit, sizeof(ff->ffbit));
    if (input_test_bit(FF_PERIODIC, ff->ffbit)) input_set_bit(FF_RUMBLE, dev->ffbit);
    return 0;
}

extern "C" void input_ff_destroy(input_dev* dev) {
    ff_dev_state* ff = dev->ff;
    input_clear_bit(EV_FF, dev->evbit);
    if (!ff) return;
    // The hook runs while ff and priv still exist. It must leave priv allocated, since the next
    // line frees it.
    if (ff->destroy) ff->destroy(ff);
    kfree(ff->priv);
    kfree(ff->effects);
    kfree(ff->effect_owners);
    kfree(ff);
    dev->ff = nullptr;
}
