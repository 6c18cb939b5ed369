// Change notification in its least form: nobody can watch yet, so every
// event reaches no one.
#include <orvex/fsnotify.h>
#include <orvex/least_form.h>

LEAST_FORM(fsnotify);
int fsnotify(u32, const void*, int, inode*, const hashed_name*, inode*, u32) { return 0; }
