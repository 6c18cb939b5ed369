// The spurious-interrupt detector's switches as parameters of "spurious".
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/moduleparam.h>
#include <orvex/string.h>

extern "C" {
extern int spurious_fixup_mode;
extern bool spurious_check_off;
}

// Walks the table between the two section bounds and matches the full name, prefix included. An
// unknown name gives null, which the test asserts on before it uses the entry.
static const param_entry* spurious_param(const char* name) {
    for (const param_entry* p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

KTEST(irq_spurious_params, irqfixup_and_noirqdebug) {
    const param_entry* fixup = spurious_param("spurious.irqfixup");
    const param_entry* nodebug = spurious_param("spurious.noirqdebug");
    KT_ASSERT(fixup && nodebug);
    KT_CHECK_EQ((unsigned)fixup->perm, 0644u);
    KT_CHECK_EQ((unsigned)nodebug->perm, 0644u);
    // The setters write the detector's live variables, so both values are saved first and put back
    // at the end.
    int saved_mode = spurious_fixup_mode;
    bool saved_off = spurious_check_off;
    KT_CHECK_EQ(fixup->ops->set("2", fixup), 0);
    KT_CHECK_EQ(spurious_fixup_mode, 2);
    char buf[32];
    fixup->ops->get(buf, fixup);
    // The getter ends its text with a newline, so mode 2 reads back as two characters.
    KT_CHECK_STREQ(buf, "2\n");
    KT_CHECK_EQ(nodebug->ops->set("Y", nodebug), 0);
    KT_CHECK(spurious_check_off);
    KT_CHECK(nodebug->ops->set("maybe", nodebug) < 0);
    spurious_fixup_mode = saved_mode;
    spurious_check_off = saved_off;
}
