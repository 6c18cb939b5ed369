// Windowed minimum filter.
#include <orvex/win_minmax.h>

namespace {

// Keeps the three samples spread over the window as the best one ages.
u32 subwin_update(window_min_filter* m, u32 win, const minmax_sample* val) {
    u32 dt = val->t - m->s[0].t;
    if (dt > win) {
        // The best sample has expired: promote the later ones.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

}  // namespace

u32 window_min_update(window_min_filter* m, u32 win, u32 t, u32 meas) {
    minmax_sample val = {t, meas};
    if (meas <= m->s[0].v || val.t - m->s[2].t > win) return minmax_reset(m, t, meas);
    if (meas <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (meas <= m->s[2].v)
        m->s[2] = val;
    return subwin_update(m, win, &val);
}
