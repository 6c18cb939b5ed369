// What the socket layer's files share among themselves.
#pragma once

#include <orvex/socket.h>

struct inode;

extern const file_ops socket_file_ops;
void __sock_release(socket* sock, inode* i);
long sock_sendmsg_direct(socket* sock, msghdr* msg);
long sock_recvmsg_direct(socket* sock, msghdr* msg, int flags);
