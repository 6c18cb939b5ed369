// Selection and paste.
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {
vc_record* sel_console;
int sel_start = -1, sel_end;
}  // namespace

extern "C" void vt_selection_clear_if(vc_record* vc) {
    if (sel_console != vc || sel_start < 0) return;
    sel_start = -1;
    (void)sel_end;
}
