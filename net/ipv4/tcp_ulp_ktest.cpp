// The upper-layer protocol registry on a kernel TCP socket: attach by
// name, a second attach refused, the names list, release on close.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_ulp.h>

namespace {

// Counts the calls of the init and release hooks while one handler goes through registration,
// attachment to a kernel socket, closing and unregistration. The order matters: the socket is
// closed before the handler leaves the registry, so nothing still points to it.
int inits, releases;
int test_init(struct sock*) {
    inits++;
    return 0;
}
void test_release(struct sock*) { releases++; }

tcp_ulp_handler test_ulp = {};

} // namespace

KTEST(tcp_ulp, attach_twice_and_release) {
    test_ulp.init = test_init;
    test_ulp.release = test_release;
    strcpy(test_ulp.name, "ktest_ulp");
    KT_ASSERT((ulp_register(&test_ulp)) == (0));
    KT_CHECK_EQ(ulp_register(&test_ulp), -EEXIST);
    char names[64];
    ulp_names_list(names, sizeof(names));
    KT_CHECK(strstr(names, "ktest_ulp") != nullptr);
    KT_CHECK(ulp_lookup_name("ktest_ulp") == &test_ulp);
    socket* s = nullptr;
    KT_ASSERT((sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) == (0));
    KT_CHECK_EQ(ulp_attach_name(s->sk, "no_such_ulp"), -ENOENT);
    KT_CHECK_EQ(ulp_attach_name(s->sk, "ktest_ulp"), 0);
    KT_CHECK_EQ(ulp_attach_name(s->sk, "ktest_ulp"), -EEXIST);
    // The refused second attach returns before init, so the count stays at 1.
    KT_CHECK_EQ(inits, 1);
    sock_release(s);
    // Closing the socket alone must run the hook, as the test never calls ulp_detach.
    KT_CHECK_EQ(releases, 1);
    ulp_unregister(&test_ulp);
    KT_CHECK(ulp_lookup_name("ktest_ulp") == nullptr);
}
