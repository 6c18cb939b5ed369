// Uses of a user address, one per USER_PTR_CASE: "good" must compile
// cleanly; every other case is a misuse that must not compile
// (user_ptr_check.py runs the target compiler on each).  The strict_ cases
// are compiled in the check build's form of the type (ORVEX_USER_PTR_STRICT),
// where a cast to a pointer is refused too.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Holds many small programs, of which the preprocessor keeps at most one: the build defines a
// USER_PTR_CASE_ macro and the #if chain selects the matching branch. The first branch gathers the
// permitted uses, which helps to pin a refusal in another branch on the one construct it tries.
// What matters is whether the branch compiles, not what its code would do when run. If no macro
// matches, the closing #error stops the build.
struct record {
    int a, b;
};

#define CASE(name) defined(USER_PTR_CASE_##name)

#if CASE(good) || CASE(strict_good)
long use(user_ptr<record> rec, user_ptr<const char> name, user_ptr<void> out, unsigned long n) {
    record r;
    if (copy_from_user(&r, rec, sizeof(r))) return -EFAULT;
    int b;
    // rec + 1 moves by a whole record, 8 bytes with 4-byte ints, so this reads the first int of
    // the next record.
    if (get_user(b, user_ptr_cast<int>(rec + 1))) return -EFAULT;
    if (put_user(r.a + b, user_ptr_cast<int>(out))) return -EFAULT;
    char text[16];
    if (strncpy_from_user(text, name, sizeof(text)) < 0) return -EFAULT;
    if (strnlen_user(name + 1, 8) == 0) return -EFAULT;
    user_ptr<const void> whole = user_ptr_cast<const void>(rec);  // the same address
    // Testing with ! and comparing with an empty user_ptr are permitted, though the condition case
    // expects the bare pointer to be refused as a truth value.
    if (!user_range_ok(whole, n) || !rec || rec == user_ptr<record>{}) return -EFAULT;
    if (clear_user(out + 4, n)) return -EFAULT;
    // Both addresses are the same, so success returns 0; user_ptr_addr is the explicit way to get
    // a number.
    return copy_to_user(out, &r, sizeof(r)) ? -EFAULT : (long)(user_ptr_addr(whole) - user_ptr_addr(rec));
}
user_ptr<int> from_register(unsigned long r3) { return user_ptr_from_addr<int>(r3); }
// A device's handlers: the ioctl argument read as a number or copied
// through, the read and write buffers only through the copies.
long dev_ioctl(file*, unsigned cmd, user_ptr<void> arg) {
    // Here the argument is a plain number and not an address: 21 returns 42.
    if (cmd == 1) return (long)user_ptr_addr(arg) * 2;
    int v;
    return copy_from_user(&v, arg, sizeof(v)) ? -EFAULT : v;
}
long dev_read(file*, user_ptr<char> buf, size_t n, s64*) { return clear_user(buf, n) ? -EFAULT : (long)n; }
long dev_write(file*, user_ptr<const char> buf, size_t n, s64*) {
    char c;
    return copy_from_user(&c, buf + (n - 1), 1) ? -EFAULT : (long)n;
}
// A const object at namespace scope has internal linkage in C++; declaring it extern first makes
// it external, so it does not count as an unused local table.
extern const file_ops dev_ops;
// Filling the table makes the compiler check each handler's signature against file_ops.
const file_ops dev_ops = {.read = dev_read, .write = dev_write, .ioctl = dev_ioctl, .compat_ioctl = dev_ioctl};
#elif CASE(dereference)
int use(user_ptr<int> p) { return *p; }
#elif CASE(member)
int use(user_ptr<record> p) { return p->a; }
#elif CASE(index_at_offset)
// p + 1 is permitted, as the good case shows, so the refusal must come from the dereference.
int use(user_ptr<int> p) { return *(p + 1); }
#elif CASE(index)
int use(user_ptr<int> p) { return p[1]; }
#elif CASE(to_kernel_pointer)
int* use(user_ptr<int> p) { return p; }
#elif CASE(to_number)
unsigned long use(user_ptr<int> p) { return p; }
#elif CASE(copy_to_read_only)
// The source is an ordinary kernel pointer; the const target is what must be refused.
unsigned long use(user_ptr<const int> p, const int* v) { return copy_to_user(p, v, sizeof(*v)); }
#elif CASE(condition)
bool use(user_ptr<int> p) { return p ? true : false; }
#elif CASE(widen_implicitly)
user_ptr<const void> use(user_ptr<int> p) { return p; }
#elif CASE(pass_a_kernel_pointer)
// Spells the construction out, where from_kernel_pointer tries the implicit conversion; both must
// fail.
unsigned long use(int* k, int v) { return copy_to_user(user_ptr<int>(k), &v, sizeof(v)); }
#elif CASE(copy_from_a_raw_pointer)  // refused: deleted function 'copy_from_user'
unsigned long use(record* r, const void* p) { return copy_from_user(r, p, sizeof(*r)); }
#elif CASE(copy_to_a_raw_pointer)  // refused: deleted function 'copy_to_user'
unsigned long use(char* p, const record* r) { return copy_to_user(p, r, sizeof(*r)); }
#elif CASE(get_user_from_a_raw_pointer)  // refused: deleted function 'get_user'
int use(int* v, const char* p) { return get_user(*v, p); }
#elif CASE(put_user_to_a_raw_pointer)  // refused: deleted function 'put_user'
int use(void* p) { return put_user(1, p); }
#elif CASE(clear_user_of_a_raw_pointer)  // refused: deleted function 'clear_user'
unsigned long use(char* p) { return clear_user(p, 4); }
#elif CASE(strncpy_from_a_raw_pointer)  // refused: deleted function 'strncpy_from_user'
long use(char* dst, const char* p) { return strncpy_from_user(dst, p, 8); }
#elif CASE(strnlen_of_a_raw_pointer)  // refused: deleted function 'strnlen_user'
long use(const char* p) { return strnlen_user(p, 8); }
#elif CASE(copy_from_a_cast_address)  // refused: deleted function 'copy_from_user'
// Casting a number gives an ordinary const void*, so it must meet the same deleted overload as a
// raw pointer; user_ptr_from_addr is the accepted route.
unsigned long use(record* r, unsigned long a) { return copy_from_user(r, (const void*)a, sizeof(*r)); }
#elif CASE(memcpy_from)
void use(record* r, user_ptr<record> p) { memcpy(r, p, sizeof(*r)); }
#elif CASE(memcpy_to)
void use(user_ptr<record> p, const record* r) { memcpy(p, r, sizeof(*r)); }
#elif CASE(memset)
void use(user_ptr<record> p) { memset(p, 0, sizeof(record)); }
#elif CASE(from_kernel_pointer)
user_ptr<int> use(int* k) { return k; }
#elif CASE(drop_const)
user_ptr<int> use(user_ptr<const int> p) { return p; }
#elif CASE(ioctl_memcpy_arg)
long use(file*, unsigned, user_ptr<void> arg) { int v; memcpy(&v, arg, sizeof(v)); return v; }
#elif CASE(ioctl_index_arg)
// The user_ptr_cast is permitted; indexing its result is not.
long use(file*, unsigned, user_ptr<void> arg) { return user_ptr_cast<int>(arg)[0]; }
#elif CASE(ioctl_arg_as_condition)
long use(file*, unsigned, user_ptr<void> arg) { return arg ? 1 : 0; }
#elif CASE(ioctl_arg_as_number)
// Adding an offset to a user pointer is permitted, so it is the comparison with a number that must
// fail.
long use(file*, unsigned, user_ptr<void> arg) { return arg + 0ul == 2ul; }
#elif CASE(ioctl_handler_takes_a_number)
// A declaration is enough here: the parameter type alone must clash with the ioctl slot.
long use(file*, unsigned, unsigned long arg); const file_ops ops = {.ioctl = use};
#elif CASE(read_writes_its_buffer)
long use(file*, user_ptr<char> buf, size_t n, s64*) { buf[0] = 'x'; return 1; }
#elif CASE(read_memcpy_to_buffer)
long use(file*, user_ptr<char> buf, size_t n, s64*) { memcpy(buf, "x", 1); return 1; }
#elif CASE(read_handler_takes_a_pointer)
long use(file*, char* buf, size_t n, s64*); const file_ops ops = {.read = use};
#elif CASE(write_reads_its_buffer)
long use(file*, user_ptr<const char> buf, size_t n, s64*) { return *buf; }
#elif CASE(write_handler_takes_a_pointer)
long use(file*, const char* buf, size_t n, s64*); const file_ops ops = {.write = use};
#elif CASE(netdev_private_ioctl_takes_a_pointer)
int use(net_device*, ifreq_record*, void* data, int); const netdev_ops_table ops = {.ndo_siocdevprivate = use};
#elif CASE(strict_c_style_cast)
char use(user_ptr<char> p) { return *(char*)p; }
#elif CASE(strict_c_style_cast_of_arg)
long use(file*, unsigned, user_ptr<void> arg) { return *(const int*)arg; }
#elif CASE(strict_reinterpret_cast)
char use(user_ptr<const char> p) { return *reinterpret_cast<const char*>(p); }
#elif CASE(strict_cast_through_a_number)
// Number to pointer is a legal cast in C++, so the refusal must come at the first step, from
// user_ptr to unsigned long.
char use(user_ptr<char> p) { return *(char*)(unsigned long)p; }
#elif CASE(strict_functional_cast)
using bytes = unsigned char*; unsigned char use(user_ptr<unsigned char> p) { return *bytes(p); }
#else
#error "no USER_PTR_CASE given"
#endif
