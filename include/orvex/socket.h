// Sockets as the VFS reaches them: the socket behind a file and sending a
// message.
#pragma once

#include <orvex/uio.h>

struct file;
struct socket;

#define MSG_DONTWAIT 0x40u
#define MSG_MORE 0x8000u
#define MSG_SPLICE_PAGES 0x8000000u

struct msghdr {
    iov_iter msg_iter;
    unsigned msg_flags;
};

socket* sock_file_socket(file* f);
long sock_sendmsg(socket* sock, msghdr* msg);
