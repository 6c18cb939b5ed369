// The iterator code built into this program, so that its page mapping uses
// the fake physical memory of the test.
#include "../../../lib/iov_iter.cpp"
