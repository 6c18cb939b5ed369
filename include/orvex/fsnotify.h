// File-system change notification: reports events on inodes to the
// watchers of the inode, its parent directory and its super block.
#pragma once

#include <orvex/types.h>

struct inode;
struct hashed_name;

#define FS_MODIFY 0x2u
#define FS_CREATE 0x100u
#define FS_DELETE 0x200u
#define FS_EVENT_ON_CHILD 0x8000000u
#define FS_ISDIR 0x40000000u

#define FSNOTIFY_EVENT_INODE 3
#define FSNOTIFY_EVENT_DENTRY 4

// Reports one event; dir and name give the parent directory and the
// child's name for events on a child.  0 or a negative error.
int fsnotify(u32 mask, const void* data, int data_type, inode* dir, const hashed_name* name, inode* i, u32 cookie);
