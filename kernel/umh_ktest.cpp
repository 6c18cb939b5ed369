/*
 * Runs real programs through usermode_helper_call and checks the value that comes back for
 * different wait modes, then tries module requests around the name length limit. The system under
 * test must provide /bin/true and /bin/false. Helper blocking is global state, so the first test
 * ends at depth 0; a nonzero depth would refuse later helpers with -EBUSY.
 */
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/umh.h>

KTEST(umh, helpers_run_programs_and_report_their_end) {
    static char* envp[] = {(char*)"HOME=/", nullptr};
    static char* argv_true[] = {(char*)"/bin/true", nullptr};
    static char* argv_false[] = {(char*)"/bin/false", nullptr};
    static char* argv_none[] = {(char*)"/no/such/helper", nullptr};
    // The 0x100 below is a wait status: exit code 1 placed above the low eight bits.
    const struct {
        const char* path;
        char** argv;
        int wait;
        int result;
    } cases[] = {
        {"/bin/true", argv_true, UMH_WAIT_PROC, 0},
        {"/bin/false", argv_false, UMH_WAIT_PROC, 0x100},
        {"/bin/true", argv_true, UMH_WAIT_EXEC | UMH_KILLABLE, 0},
        {"/bin/true", argv_true, UMH_NO_WAIT, 0},
        // An execution error is the result whether or not the end is awaited.
        {"/no/such/helper", argv_none, UMH_WAIT_EXEC, -ENOENT},
        {"/no/such/helper", argv_none, UMH_WAIT_PROC, -ENOENT},
        {"", argv_none, UMH_WAIT_PROC, 0},
        {nullptr, argv_none, UMH_WAIT_PROC, -EINVAL},
    };
    for (const auto& c : cases) KT_CHECK_EQ(usermode_helper_call(c.path, c.argv, envp, c.wait), c.result);
    usermode_helpers_set_depth(1);
    KT_CHECK_EQ(usermode_helper_call("/bin/true", argv_true, envp, UMH_WAIT_PROC), -EBUSY);
    usermode_helpers_set_depth(0);
    KT_CHECK_EQ(usermode_helpers_block(1), 0);
    usermode_helpers_set_depth(0);
}

KTEST(umh, module_requests_name_the_module_to_the_helper) {
    // The array holds a name of 59 and then of 60 characters plus the terminator, one on either
    // side of the limit.
    char name[61];
    memset(name, 'm', sizeof(name));
    name[59] = 0;
    // No module-loading program exists here: the request runs and fails.
    KT_CHECK_EQ(request_module("%s", name), -ENOENT);
    name[59] = 'm';
    name[60] = 0;
    KT_CHECK_EQ(request_module("%s", name), -ENAMETOOLONG);
}
