// /proc inode numbers for namespaces.
#pragma once

extern "C" {
int proc_alloc_inum(unsigned int* inum);
void proc_free_inum(unsigned int inum);
}
