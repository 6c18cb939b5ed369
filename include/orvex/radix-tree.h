// The radix tree: the older index interface over the XArray's root record
// and node format.  Tags are the XArray's marks under another name.
#pragma once

#include <orvex/xarray.h>

typedef xarray radix_tree_root;
