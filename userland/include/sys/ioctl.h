/*
 * Request numbers for ioctl and the window size record.
 */
#pragma once
// Terminal requests of this platform.
#define TCGETS 0x402c7413u
// The size of the record is part of the number: 0x2c is 44 bytes, the length of struct termios.
#define TCSETS 0x802c7414u
#define TCSETSW 0x802c7415u
#define TCSETSF 0x802c7416u
#define TCFLSH 0x2000741fu
#define TIOCSCTTY 0x540eu
#define TIOCNOTTY 0x5422u
#define TIOCGSID 0x5429u
#define TIOCSPGRP 0x80047476u
#define TIOCGPGRP 0x40047477u
#define TIOCGWINSZ 0x40087468u
#define TIOCSWINSZ 0x80087467u
#define FIONREAD 0x4004667fu
#define TIOCGPTN 0x40045430u
#define TIOCSPTLCK 0x80045431u
#define TIOCSTI 0x5412u
#define TIOCSETD 0x5423u
#define TIOCGETD 0x5424u
#define TIOCGDEV 0x40045432u
// Four shorts make the 8 bytes encoded as 0x08 in TIOCGWINSZ and TIOCSWINSZ.
struct winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
#ifdef __cplusplus
extern "C" {
#endif
int ioctl(int fd, unsigned long request, ...);
#ifdef __cplusplus
}
#endif
