// The socket calls as the user-mode suites call them (the C library has
// no socket header of its own).
#pragma once

extern "C" {
int socket(int family, int type, int protocol);
int bind(int fd, const void* addr, int len);
int connect(int fd, const void* addr, int len);
int listen(int fd, int backlog);
int accept4(int fd, void* addr, int* len, int flags);
int getsockname(int fd, void* addr, int* len);
int getpeername(int fd, void* addr, int* len);
int socketpair(int family, int type, int protocol, int* fds);
int shutdown(int fd, int how);
long sendto(int fd, const void* buf, unsigned long len, int flags, const void* addr, int alen);
long recvfrom(int fd, void* buf, unsigned long len, int flags, void* addr, int* alen);
long sendmsg(int fd, const void* msg, int flags);
long recvmsg(int fd, void* msg, int flags);
int setsockopt(int fd, int level, int name, const void* val, int len);
int getsockopt(int fd, int level, int name, void* val, int* len);
}

struct iovec_u {
    void* base;
    unsigned long len;
};

// The user's message header.
struct msghdr_u {
    void* name;
    int namelen;
    iovec_u* iov;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    unsigned flags;
};
