// What the NVMEM core shares with its layouts.
#pragma once

#include <orvex/nvmem.h>

struct module;

// A provider's layout device on the "nvmem-layout" bus.
struct nvmem_layout {
    device dev;
    nvmem_provider* nvmem;
};

// Cells from the children of a node; the provider's "cells" files made
// again for its present cells; the cells described under a node dropped.
int nvmem_cells_from_tree(nvmem_provider* nvmem, of_node* parent);
int nvmem_cell_files_update(nvmem_provider* nvmem);
void nvmem_cells_drop_under(nvmem_provider* nvmem, const of_node* parent);

// The layout device, made at registration when the node asks for one and
// removed with the provider's last reference.
int nvmem_layout_create(nvmem_provider* nvmem);
void nvmem_layout_destroy(nvmem_provider* nvmem);
// The module of the layout's driver (null when built in or unbound).
struct module* nvmem_layout_owner(const nvmem_provider* nvmem);
