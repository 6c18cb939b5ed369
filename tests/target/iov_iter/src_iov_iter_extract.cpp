// The page-extraction code, on the same fake physical memory.
#include "../../../lib/iov_iter_extract.cpp"
