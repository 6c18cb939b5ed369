// Sockets: the socket behind an open file and message sending.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/socket.h>

// No socket files exist: every file answers that it is none.
LEAST_FORM(sock_file_socket);
socket* sock_file_socket(file*) { return nullptr; }

LEAST_FORM(sock_sendmsg);
long sock_sendmsg(socket*, msghdr*) { return -ENOTSOCK; }
