// The credentials a file was opened with.  Files carry no opener record
// yet, so no file grants its opener's rights.
#include <orvex/cred.h>

struct file;

extern "C" const cred* file_opener_cred(const file*) { return nullptr; }
