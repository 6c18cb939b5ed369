// Unpacking the initial root file system: the newc cpio archives built into
// the image and handed over by the loader, plain or compressed, written
// through the VFS into the root.
#include <orvex/endian.h>
#include <orvex/async.h>
#include <orvex/decompress.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/init_fs.h>
#include <orvex/initrd.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <asm/mmu.h>

// Runs a state machine over cpio archive bytes and creates the files, directories, links and nodes
// they describe. initramfs_populate schedules the work, which unpacks the built-in image first and
// the loader's ramdisk over it. initramfs_unpack feeds plain archives straight to write_buffer,
// and compressed ones through a decompressor that passes its output to initramfs_flush in chunks.
// Both routes share the one unpacker u, which carries a half-read entry from chunk to chunk.
// initrd_memory_reserve has to run before the work, as it supplies the ramdisk's addresses.
extern "C" char __initramfs_start[];
extern "C" unsigned long __initramfs_size;

// Virtual bounds of the loader's ramdisk, both 0 when there is none. initramfs_populate_work
// clears them once it is done with the ramdisk.
unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;

namespace {
constexpr unsigned name_max = 4096;
// Six magic characters and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr unsigned hdr_len = 110;
// The largest name_part() result: a name_len of 4096 gives (4097 & ~3) + 2 = 4098.
constexpr unsigned name_buf_len = 4098;
// Room for a link target, the padded name and the NUL that do_symlink adds.
constexpr unsigned symlink_buf_len = 4096 + 4098 + 1;

// A regular file goes through Start, GotHeader, GotName, CopyFile, SkipIt and Reset; a symlink
// goes from GotHeader to GotSymlink. Collect steps in where a piece is split between chunks.
// Collect and SkipIt go on to next_state.
enum class state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// The first name seen for a file with several links. Later entries with the same device, inode
// number and file type are linked to it.
struct hash_entry {
    hash_entry* next;
    int ino, minor, major;
    u16 mode;
    char name[name_buf_len];
};

// A directory whose time is still to be set. The name runs on past the struct; its one declared
// byte covers the NUL, so dir_add allocates only strlen more.
struct dir_entry {
    dir_entry* next;
    s64 mtime;
    char name[1];
};

struct unpacker {
    state st, next_state;
    // this_header is the stream position of the next unread byte, moved along by eat(), not the
    // start of the current header. next_header is where the following entry begins, a multiple of
    // 4.
    u64 this_header, next_header;
    const char* victim;
    u64 byte_count;
    // The end of the input as a stream position, when it is known.
    u64 stream_end;
    // Set only for plain archives. The length of a decompressed stream is not known ahead, so
    // do_header cannot check against it.
    bool end_known;
    const char* message;
    // Values of the current header. body_len shrinks while do_copy writes a file that spans
    // chunks.
    unsigned long ino, major, minor, nlink, mode, body_len, name_len, uid, gid, rdev, hdr_csum, mtime;
    bool csum_present;
    u32 io_csum;
    file* wfile;
    s64 wfile_pos;
    hash_entry* head[32];
    dir_entry* dirs;
    char* header_buf;
    char* symlink_buf;
    char* name_buf;
    // The finished piece, in one of the buffers or directly in the input. In the latter case it is
    // good only while the current chunk is.
    char* collected;
    char* collect;
    u64 remains;
};

unpacker u;

// The first message is kept, so follow-up failures do not hide the cause. Once it is set, the
// loops that feed the machine stop.
void error(const char* x) {
    if (!u.message) u.message = x;
}

// n must not exceed byte_count, which is unsigned and would wrap.
void eat(u64 n) {
    u.victim += n;
    u.this_header += n;
    u.byte_count -= n;
}

// Gives a bucket from 0 to 31, matching u.head. Device 0:0 with inode 33 makes t 33, then 33 + 1 =
// 34, and 34 & 31 = 2.
int hash_of(int major, int minor, int ino) {
    unsigned long t = ino + minor + ((unsigned long)major << 3);
    t += t >> 5;
    return t & 31;
}

void free_hash() {
    // h refers to the bucket head itself, so each bucket ends up null and the table can be filled
    // again by a following archive.
    for (hash_entry*& h : u.head)
        while (h) {
            hash_entry* q = h;
            h = q->next;
            kfree(q);
        }
}

// 1 when the entry was made a hard link of an earlier one, -1 when that
// failed, 0 when it is to be created.
int maybe_link() {
    if (u.nlink < 2) return 0;
    // p walks the link fields rather than the entries, so a file not seen before is appended by
    // writing through the null link where the walk ends.
    for (hash_entry** p = &u.head[hash_of(u.major, u.minor, u.ino)]; ; p = &(*p)->next) {
        hash_entry* q = *p;
        if (!q) {
            q = (hash_entry*)kmalloc(sizeof(hash_entry), GFP_KERNEL);
            if (!q) panic("can't allocate link hash entry");
            q->major = u.major;
            q->minor = u.minor;
            q->ino = u.ino;
            q->mode = u.mode;
            strcpy(q->name, u.collected);
            q->next = nullptr;
            *p = q;
            return 0;
        }
        if (q->ino == (int)u.ino && q->major == (int)u.major && q->minor == (int)u.minor &&
            ((q->mode ^ u.mode) & S_IFMT) == 0) {
            // A link cannot replace an existing name, so whatever holds it is removed first.
            init_unlink(u.collected);
            return init_link(q->name, u.collected) ? -1 : 1;
        }
    }
}

// Removes an existing object only when its type differs from fmode; one of the same type stays for
// the entry to reuse. An fmode of 0 matches no type, so do_symlink clears any type. A directory
// that still has entries stays, as rmdir fails on it.
void clean_path(const char* name, u16 fmode) {
    stat_result st;
    if (!init_stat(name, &st, false) && (st.mode ^ fmode) & S_IFMT) {
        if (S_ISDIR(st.mode)) init_rmdir(name);
        else init_unlink(name);
    }
}

void set_times(const char* name, s64 mtime) {
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    init_utimes(name, t);
}

// Creating entries inside a directory changes its time, so the time is noted here and applied by
// dir_utime after the last archive.
void dir_add(const char* name, s64 mtime) {
    size_t n = strlen(name);
    dir_entry* d = (dir_entry*)kmalloc(sizeof(dir_entry) + n, GFP_KERNEL);
    if (!d) panic("can't allocate dir_entry buffer");
    memcpy(d->name, name, n + 1);
    d->mtime = mtime;
    d->next = u.dirs;
    u.dirs = d;
}

void dir_utime() {
    while (u.dirs) {
        dir_entry* d = u.dirs;
        u.dirs = d->next;
        set_times(d->name, d->mtime);
        kfree(d);
    }
}

// A name that could reach past the root or means nothing to unpack into.
bool name_is_hostile(const char* name) {
    for (const char* p = name; *p;) {
        const char* e = p;
        while (*e && *e != '/') e++;
        // Only a whole component counts: "a/../b" is refused, "a..b" passes.
        if (e - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *e ? e + 1 : e;
    }
    return false;
}

// Delivers size bytes as one contiguous piece. When the chunk holds them all, nothing is copied;
// otherwise Collect gathers them in buf, which must have room for size. With 40 bytes left and a
// 110-byte header due, 40 are copied now and 70 come from later chunks.
void read_into(char* buf, u64 size, state next) {
    if (u.byte_count >= size) {
        u.collected = (char*)u.victim;
        eat(size);
        u.st = next;
    } else {
        u.collect = u.collected = buf;
        u.remains = size;
        u.next_state = next;
        u.st = state::Collect;
    }
}

bool parse_header(const char* s) {
    unsigned long parsed[12];
    for (int i = 0; i < 12; i++) {
        unsigned long v = 0;
        for (int k = 0; k < 8; k++) {
            char c = s[6 + i * 8 + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 :
                    c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | d;
        }
        parsed[i] = v;
    }
    u.ino = parsed[0];
    u.mode = parsed[1];
    u.uid = parsed[2];
    u.gid = parsed[3];
    u.nlink = parsed[4];
    u.mtime = parsed[5];
    u.body_len = parsed[6];
    u.major = parsed[7];
    u.minor = parsed[8];
    // Packs the node's device number with the major above 20 bits of minor: 5 and 1 give 0x500001.
    u.rdev = (parsed[9] & 0xfff) << 20 | (parsed[10] & 0xfffff);
    u.name_len = parsed[11];
    // The checksum field follows the name size.
    unsigned long v = 0;
    // This thirteenth field starts at 6 + 12 * 8 = 102.
    for (int k = 0; k < 8; k++) {
        char c = s[102 + k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 :
                c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | d;
    }
    u.hdr_csum = v;
    return true;
}

// Size of the name with its padding. The 110-byte header ends 2 past a multiple of 4, hence the +
// 2: a name_len of 5 gives (6 & ~3) + 2 = 6, and 110 + 6 = 116 is aligned again.
u64 name_part() { return ((u.name_len + 1) & ~3ul) + 2; }

int do_start() {
    read_into(u.header_buf, hdr_len, state::GotHeader);
    return 0;
}

int do_collect() {
    u64 n = u.remains < u.byte_count ? u.remains : u.byte_count;
    memcpy(u.collect, u.victim, n);
    eat(n);
    u.collect += n;
    // Returning 1 means the chunk is used up. The state stays Collect, and the next chunk
    // continues at u.collect.
    if ((u.remains -= n) != 0) return 1;
    u.st = u.next_state;
    return 0;
}

int do_header() {
    if (!memcmp(u.collected, "070707", 6)) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (!memcmp(u.collected, "070701", 6)) u.csum_present = false;
    else if (!memcmp(u.collected, "070702", 6)) u.csum_present = true;
    else {
        error("no cpio magic");
        return 1;
    }
    if (!parse_header(u.collected)) {
        error("damaged header");
        return 1;
    }
    // The default for the early returns below: an entry that is not wanted is passed over without
    // being made.
    u.st = state::SkipIt;
    // this_header already stands past the header. At 110, with a padded name of 6 and a body of 5,
    // the sum 121 + 3 = 124 is a multiple of 4 and stays 124.
    u.next_header = (u.this_header + name_part() + u.body_len + 3) & ~3ull;
    // An entry whose name or data would run past the end of the input is
    // refused before anything of it is made.
    if (u.end_known && u.this_header + name_part() + u.body_len > u.stream_end) {
        error("truncated archive");
        return 1;
    }
    if (u.name_len == 0 || u.name_len > name_max) return 0;
    if (S_ISLNK(u.mode)) {
        if (u.body_len > name_max) return 0;
        // Symlinks are copied even when the chunk holds them whole, because do_symlink writes a
        // NUL behind the target and must not do that in the input.
        u.collect = u.collected = u.symlink_buf;
        u.remains = name_part() + u.body_len;
        u.next_state = state::GotSymlink;
        u.st = state::Collect;
        return 0;
    }
    // Only regular files may carry data here; another type with a body is left to SkipIt.
    if (S_ISREG(u.mode) || !u.body_len) read_into(u.name_buf, name_part(), state::GotName);
    return 0;
}

int do_skip() {
    // The next entry lies beyond this chunk, so all of it is used up and skipping resumes with the
    // next one.
    if (u.this_header + u.byte_count < u.next_header) {
        eat(u.byte_count);
        return 1;
    }
    eat(u.next_header - u.this_header);
    u.st = u.next_state;
    return 0;
}

int do_reset() {
    while (u.byte_count && *u.victim == '\0') eat(1);
    // A new archive must start at a multiple of 4. The return is always 1, which hands control
    // back to the caller of write_buffer to judge the next byte.
    if (u.byte_count && (u.this_header & 3)) error("broken padding");
    return 1;
}

bool name_checked(const char* what) {
    // name_len counts the NUL and is at least 1, as do_header passes over 0. This test comes first
    // because name_is_hostile reads up to the NUL.
    if (u.collected[u.name_len - 1] != '\0') {
        printk(KERN_ERR "initramfs %s without nulterm: %.*s\n", what, (int)u.name_len, u.collected);
        error("malformed archive");
        return false;
    }
    if (name_is_hostile(u.collected)) {
        printk(KERN_ERR "initramfs %s with a \"..\" component: %s\n", what, u.collected);
        error("malformed archive");
        return false;
    }
    return true;
}

int do_name() {
    // Set before anything can fail, so the rest of the entry is skipped unless a file is opened
    // and CopyFile takes over.
    u.st = state::SkipIt;
    u.next_state = state::Reset;
    if (!name_checked("name")) return 1;
    if (!strcmp(u.collected, "TRAILER!!!")) {
        // Inode numbers identify files only within one archive. Entries kept past its end could
        // link files of the next archive to unrelated ones.
        free_hash();
        return 0;
    }
    clean_path(u.collected, (u16)u.mode);
    if (S_ISREG(u.mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            unsigned flags = O_WRONLY | O_CREAT | O_WIDE_OFFSET;
            // A further link shares the data written under the first name; truncating it would
            // lose that data when this entry has no body.
            if (ml != 1) flags |= O_TRUNC;
            u.wfile = filp_open(u.collected, flags, (u16)u.mode);
            // If the open fails, SkipIt stands and the body is passed over without an error
            // message.
            if (!IS_ERR(u.wfile)) {
                u.wfile_pos = 0;
                u.io_csum = 0;
                init_chown(u.collected, u.uid, u.gid, true);
                init_chmod(u.collected, (u16)u.mode);
                // Also cuts off longer old contents when the file was opened as a link, without
                // O_TRUNC.
                if (u.body_len) vfs_truncate(&u.wfile->path, u.body_len);
                u.st = state::CopyFile;
            }
        }
    } else if (S_ISDIR(u.mode)) {
        init_mkdir(u.collected, (u16)u.mode);
        init_chown(u.collected, u.uid, u.gid, true);
        init_chmod(u.collected, (u16)u.mode);
        dir_add(u.collected, u.mtime);
    } else if (S_ISBLK(u.mode) || S_ISCHR(u.mode) || S_ISFIFO(u.mode) || S_ISSOCK(u.mode)) {
        if (maybe_link() == 0) {
            init_mknod(u.collected, (u16)u.mode, u.rdev);
            init_chown(u.collected, u.uid, u.gid, true);
            init_chmod(u.collected, (u16)u.mode);
            set_times(u.collected, u.mtime);
        }
    }
    return 0;
}

// Returns the number of bytes written, which is short when writing stops early, or a negative
// error if nothing was written. Bytes enter the checksum only after they are accepted, so a retry
// does not count them twice.
long xwrite(file* f, const char* p, u64 count, s64* pos) {
    long out = 0;
    while (count) {
        long rv = kernel_write(f, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN) continue;
            return out ? out : rv;
        }
        if (rv == 0) break;
        if (u.csum_present)
            for (long i = 0; i < rv; i++) u.io_csum += (unsigned char)p[i];
        p += rv;
        out += rv;
        count -= rv;
    }
    return out;
}

int do_copy() {
    // True when the rest of the file is in this chunk. A body of 10000 in chunks of 4096 goes to
    // 5904, then 1808, and then ends here. An empty file comes here at once.
    if (u.byte_count >= u.body_len) {
        if ((u64)xwrite(u.wfile, u.victim, u.body_len, &u.wfile_pos) != u.body_len) error("write error");
        timespec64 t[2] = {{(s64)u.mtime, 0}, {(s64)u.mtime, 0}};
        // Writing changes the file's times, so they are set after the last write.
        vfs_utimes(&u.wfile->path, t);
        filp_close(u.wfile, nullptr);
        if (u.csum_present && u.io_csum != u.hdr_csum) error("bad data checksum");
        eat(u.body_len);
        u.st = state::SkipIt;
        return 0;
    }
    if ((u64)xwrite(u.wfile, u.victim, u.byte_count, &u.wfile_pos) != u.byte_count) error("write error");
    u.body_len -= u.byte_count;
    eat(u.byte_count);
    return 1;
}

int do_symlink() {
    u.st = state::SkipIt;
    u.next_state = state::Reset;
    if (!name_checked("symlink")) return 1;
    // The target has no NUL of its own in the archive. The index is at most 4098 + 4096 = 8194,
    // the last byte of the buffer.
    u.collected[name_part() + u.body_len] = '\0';
    clean_path(u.collected, 0);
    init_symlink(u.collected + name_part(), u.collected);
    init_chown(u.collected, u.uid, u.gid, false);
    set_times(u.collected, u.mtime);  // the link's own times: set_times does not follow
    return 0;
}

int act() {
    switch (u.st) {
    case state::Start: return do_start();
    case state::Collect: return do_collect();
    case state::GotHeader: return do_header();
    case state::SkipIt: return do_skip();
    case state::GotName: return do_name();
    case state::CopyFile: return do_copy();
    case state::GotSymlink: return do_symlink();
    case state::Reset: return do_reset();
    }
    return 1;
}

// Runs steps until one returns 1 and answers how many bytes were used. Bytes are left over when
// Reset meets a non-zero byte or an error stops the entry.
long write_buffer(const char* buf, u64 len) {
    u.byte_count = len;
    u.victim = buf;
    while (!act())
        ;
    return len - u.byte_count;
}

long initramfs_flush(void* bufv, unsigned long len) {
    const char* buf = (const char*)bufv;
    long origLen = len;
    if (u.message) return -1;
    while (true) {
        long written = write_buffer(buf, len);
        len -= written;
        buf += written;
        if (!len || u.message) break;
        // Both header magics begin with '0', so that byte starts another entry; a zero byte is
        // padding.
        char c = *buf;
        if (c == '0') {
            u.st = state::Start;
        } else if (c == 0) {
            u.st = state::Reset;
        } else {
            error("junk within compressed archive");
            break;
        }
    }
    // len has been counted down, so the saved length is returned. This holds for an error met in
    // this call too; the next call then answers -1.
    return origLen;
}

void decompress_error(const char* x) { error(x); }
}  // namespace

// buf may hold several archives in a row, plain and compressed mixed, with zero bytes between
// them. Returns null on success, else the first error; what was made before the error stays in the
// tree.
const char* initramfs_unpack(const char* buf, unsigned long len) {
    char* bufs = (char*)kmalloc(hdr_len + symlink_buf_len + name_buf_len, GFP_KERNEL);
    if (!bufs) panic("can't allocate buffers");
    memset(&u, 0, sizeof(u));
    u.header_buf = bufs;
    u.symlink_buf = bufs + hdr_len;
    u.name_buf = u.symlink_buf + symlink_buf_len;
    u.st = state::Start;
    u.this_header = 0;
    while (!u.message && len) {
        if (*buf == '0' && !(u.this_header & 3)) {
            u.st = state::Start;
            u.end_known = true;
            u.stream_end = u.this_header + len;
            long n = write_buffer(buf, len);
            u.end_known = false;
            buf += n;
            len -= n;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            u.this_header++;
            continue;
        }
        // Alignment within a compressed archive counts from the start of its own output. The outer
        // position is restored below, moved on by the compressed bytes consumed.
        u64 saved = u.this_header;
        u.this_header = 0;
        const char* name;
        decompress_fn fn = decompressor_find((const unsigned char*)buf, len, &name);
        long consumed = 0;
        if (fn) {
            if (fn((unsigned char*)buf, len, nullptr, initramfs_flush, nullptr, &consumed, decompress_error))
                error("decompressor failed");
        } else if (name) {
            printk(KERN_ERR "compression method %s not configured\n", name);
            error("decompressor failed");
        } else {
            error("invalid magic at start of compressed archive");
        }
        // Any state but Reset means the output ended in the middle of an entry.
        if (u.st != state::Reset) error("junk at the end of compressed archive");
        u.this_header = saved + consumed;
        buf += consumed;
        len -= consumed;
    }
    dir_utime();
    free_hash();
    kfree(bufs);
    return u.message;
}

// A boot configuration block appended to the ramdisk: "#BOOTCONFIG\n"
// ending at its last byte (or up to 3 bytes earlier, for padding), after
// two little-endian words, the data's size and the sum of its bytes.  A
// good block is cut off so the ramdisk unpacks without it.
unsigned long initrd_bootconfig_strip(const u8* data, unsigned long len) {
    static const char magic[] = "#BOOTCONFIG\n";
    constexpr unsigned long magic_len = sizeof(magic) - 1;
    unsigned long m = 0;
    bool found = false;
    for (unsigned long pad = 0; pad < 4 && !found; pad++) {
        // Keeps m from wrapping below zero on a short ramdisk.
        if (len < magic_len + pad) break;
        m = len - pad - magic_len;
        found = !memcmp(data + m, magic, magic_len);
    }
    if (!found) return len;
    u32 size = m >= 8 ? get_unaligned_le32(data + m - 8) : 0;
    u32 csum = m >= 8 ? get_unaligned_le32(data + m - 4) : 0;
    // m - 8 is the room in front of the two words. Testing m < 8 first keeps that subtraction from
    // wrapping.
    if (m < 8 || size > m - 8) {
        printk(KERN_INFO "bootconfig size %d is greater than initrd size %ld\n", (int)size, (long)len);
        return len;
    }
    unsigned long start = m - 8 - size;
    u32 sum = 0;
    for (unsigned long i = 0; i < size; i++) sum += data[start + i];
    if (sum != csum) {
        printk(KERN_ERR "bootconfig checksum failed\n");
        return len;
    }
    // With len 1000, no padding and a size of 100, m is 988 and the result is 988 - 8 - 100 = 880.
    return start;
}

void initrd_memory_reserve() {
    if (initrd_end_phys <= initrd_start_phys) return;
    phys_addr_t start = initrd_start_phys & ~0xfffu, end = (initrd_end_phys + 0xfff) & ~0xfffu;
    unsigned long size = initrd_end_phys - initrd_start_phys;
    if (!memblock_is_region_memory(start, end - start)) {
        printk(KERN_ERR "INITRD: 0x%08llx+0x%08lx is not a memory region - disabling initrd\n",
               (unsigned long long)initrd_start_phys, size);
    } else if (memblock_is_region_reserved(start, end - start)) {
        printk(KERN_ERR "INITRD: 0x%08llx+0x%08lx overlaps in-use memory region - disabling initrd\n",
               (unsigned long long)initrd_start_phys, size);
    } else {
        memblock_reserve(start, end - start);
        initrd_start = (unsigned long)__va(initrd_start_phys);
        initrd_end = (unsigned long)__va(initrd_end_phys);
        initrd_below_start_ok = true;
        return;
    }
    // A refused ramdisk leaves initrd_start and initrd_end unset, so only the built-in archive is
    // unpacked.
    initrd_start_phys = initrd_end_phys = 0;
}

namespace {
// A domain of its own lets callers wait for the population without waiting for other asynchronous
// work.
ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
async_cookie_t initramfs_cookie;
bool initramfs_scheduled;

// "retain_initrd": the external ramdisk stays, readable as /sys/firmware/initrd.
bool retain_initrd;
// "initramfs_async=": whether the population is waited for as soon as it
// is scheduled (on by default).
bool initramfs_async = true;

int retain_initrd_setup(char* s) {
    // Text after the option's name makes it a different word, which is not accepted.
    if (*s) return 0;
    retain_initrd = true;
    return 1;
}
__setup("retain_initrd", retain_initrd_setup);

int initramfs_async_setup(char* s) {
    kstrtobool(s, &initramfs_async);
    return 1;
}
__setup("initramfs_async=", initramfs_async_setup);

sysfs_bin_attribute initrd_attribute = {{"initrd", 0440}, 0, nullptr, nullptr, sysfs_bin_copy_private,
                                        nullptr, nullptr, nullptr};

void initramfs_populate_work(void*, async_cookie_t) {
    // A failure in the built-in archive panics, while one in the loader's ramdisk is only logged
    // and the boot goes on with what was unpacked.
    if (const char* err = initramfs_unpack(__initramfs_start, __initramfs_size)) panic("%s", err);
    if (initrd_start && initrd_end > initrd_start) {
        printk(KERN_INFO "Trying to unpack rootfs image as initramfs...\n");
        if (const char* err = initramfs_unpack((const char*)initrd_start, initrd_end - initrd_start))
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        if (retain_initrd) {
            // The file reads the ramdisk's memory, which is never freed then.
            initrd_attribute.priv = (void*)initrd_start;
            initrd_attribute.size = (u32)(initrd_end - initrd_start);
            if (sysfs_add_binary_file(firmware_dir, &initrd_attribute))
                printk(KERN_ERR "Failed to create initrd sysfs file");
        } else {
            free_reserved_area((void*)(initrd_start & ~0xffful), (void*)((initrd_end + 0xfff) & ~0xffful), -1,
                               "initrd");
        }
    }
    // Unless the ramdisk was retained, these addresses now point to freed memory.
    initrd_start = initrd_end = 0;
    // Files the unpacking closed and work queued for this thread end here,
    // before anyone looks at the tree.
    fput_flush_delayed();
    task_work_run_all();
}
}  // namespace

int initramfs_populate() {
    initramfs_cookie = async_run_in_domain(initramfs_populate_work, nullptr, -1, &initramfs_domain);
    initramfs_scheduled = true;
    // The cookie plus one makes the wait include the population itself, not just the work
    // scheduled before it.
    if (initramfs_async) async_wait_cookie(initramfs_cookie + 1, &initramfs_domain);
    return 0;
}

void wait_for_initramfs() {
    // Without a scheduled population there is no cookie to wait for, so an early caller returns at
    // once and the warning is printed a single time.
    if (!initramfs_scheduled) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "wait_for_initramfs() called before rootfs_initcalls\n");
        warned = true;
        return;
    }
    async_wait_cookie(initramfs_cookie + 1, &initramfs_domain);
}
