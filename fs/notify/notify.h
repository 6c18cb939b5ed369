// Shared between the notification core, its marks and its backends.
#pragma once

#include <orvex/fsnotify.h>
#include <orvex/srcu.h>

// Connector flags.
#define CONN_WATCHED 0x1u     // counted in the super block's watched objects
#define CONN_HAS_IREF 0x2u    // holds a reference on its inode
#define CONN_INODE_SLAB 0x4u  // allocated from the inode connectors' cache

extern srcu_domain fsnotify_mark_srcu;

int notify_group_compare(const notify_group* a, const notify_group* b);
void notify_marks_init();
void dnotify_init();
void inotify_init();
