// The credentials a file was opened with: the record taken when the file
// was made, which its opener's later changes leave alone.
#include <orvex/cred.h>
#include <orvex/fs.h>

extern "C" const cred* file_opener_cred(const file* f) { return f ? f->cred : nullptr; }
