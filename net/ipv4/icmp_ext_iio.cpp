// The interface-information object (RFC 5837) of an ICMP extension
// structure (RFC 4884), built alike for ICMP and ICMPv6 errors.
#include <orvex/checksum.h>
#include <orvex/endian.h>
#include <orvex/icmp.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>

extern "C" unsigned icmp_ext_iio_build(u8* ext, int ifindex, const net_device* dev, const icmp_iio_addr* addr) {
    ext[0] = 2 << 4;  // version 2, no checksum yet
    u8* obj = ext + 4;
    u8* p = obj + 4;
    u8 ctype = 0x08;  // the interface index
    put_unaligned_be32((u32)ifindex, p);
    p += 4;
    if (dev) {
        if (addr) {
            put_unaligned_be16(addr->afi, p);
            memcpy(p + 4, addr->bytes, addr->len);
            p += 4 + addr->len;
            ctype |= 0x04;
        }
        // The name sub-object: its length octet, then the name zero-filled.
        p[0] = 20;
        strscpy((char*)p + 1, dev->name, IFNAMSIZ);
        p += 20;
        ctype |= 0x02;
        put_unaligned_be32(dev->mtu, p);
        p += 4;
        ctype |= 0x01;
    }
    put_unaligned_be16((u16)(p - obj), obj);
    obj[2] = 2;  // class: interface information
    obj[3] = ctype;
    unsigned len = (unsigned)(p - ext);
    u16 c = csum_fold(csum_partial(ext, (int)len, 0));
    memcpy(ext + 2, &c, 2);
    return len;
}
