// The ELF core file: header, a note segment (thread status, registers,
// process information, signal, auxiliary vector, mapped files) and one
// loadable segment per memory area with as much of it as the dump filter
// asks for.
#include <orvex/regset.h>
#include <orvex/coredump.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>


// Sizes and writes a big-endian 32-bit PowerPC core dump. elf_area_dump_size turns an area's kind
// and the filter bits into a byte count, and elf_core_write lays out the file from the snapshot in
// coredump_state. The notes are collected before any output, because the program headers precede
// them in the file and already need their size and the offset of the memory data. Output then runs
// strictly forward: header, program headers, notes, padding, memory. note_size and write_note must
// agree on the padding, or the notes segment would not match its header.
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749u
#define NT_FILE 0x46494c45u
#define ELF_HDR 52
#define ELF_PHDR 32
#define PN_XNUM 0xffff

// Tries the rules in order and returns the bytes to dump. An area its vm_ops can name is dumped
// whole before flags or filter are looked at. A result of 1 is a marker, not a length, and has to
// be resolved before it serves as a size.
unsigned long elf_area_dump_size(const vm_area_struct* a, unsigned long filter) {
    if (a->vm_ops && a->vm_ops->name && a->vm_ops->name(const_cast<vm_area_struct*>(a))) return a->vm_end - a->vm_start;
    if (a->vm_flags & (VM_IO | VM_DONTDUMP)) return 0;
    unsigned long whole = a->vm_end - a->vm_start;
    file* f = a->vm_file;
    if (a->vm_flags & VM_SHARED) {
        // A file without links can no longer be reached by name, so its shared contents are
        // filtered like anonymous memory.
        bool unlinked = f && f->inode->i_nlink == 0;
        if (unlinked ? (filter & MMF_DUMP_ANON_SHARED) : (filter & MMF_DUMP_FILE_SHARED)) return whole;
        return 0;
    }
    if (a->anon && (filter & MMF_DUMP_ANON_PRIVATE)) return whole;
    if (!f) return 0;
    if (filter & MMF_DUMP_FILE_PRIVATE) return whole;
    // An ELF header can only be seen where the mapping starts at file offset 0, so one page there
    // is enough to identify the binary.
    if ((filter & MMF_DUMP_ELF_HEADERS) && a->vm_pgoff == 0 && (a->vm_flags & VM_READ)) {
        if (f->inode->i_mode & 0111) return 4096;
        return 1;  // decided by whether the area starts with the ELF magic
    }
    return 0;
}

namespace {

struct note_buf {
    const char* name;
    u32 type;
    u32 size;
    void* data;
};

// A 12-byte header, then the name with its terminator and the data, each padded to 4 bytes. For
// CORE with 268 bytes of status: 12 + 8 + 268 = 288.
u32 note_size(const note_buf& n) {
    u32 namesz = (u32)strlen(n.name) + 1;
    return 12 + ((namesz + 3) & ~3u) + ((n.size + 3) & ~3u);
}

// The header carries the unpadded sizes. The padding comes out as note_size predicts because the
// notes start at 52 + 32 * segs, a multiple of 4.
bool write_note(coredump_state* cs, const note_buf& n) {
    u32 hdr[3] = {(u32)strlen(n.name) + 1, n.size, n.type};
    return core_emit(cs, hdr, 12) && core_emit(cs, n.name, hdr[0]) && core_align(cs, 4) &&
           core_emit(cs, n.data, n.size) && core_align(cs, 4);
}

void put32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Seconds, then microseconds, with the rest cut off: 1500000000 ns becomes 1 and 500000.
void times_pair(u8* p, u64 ns) {
    put32(p, (u32)(ns / 1000000000ull));
    put32(p + 4, (u32)(ns % 1000000000ull / 1000));
}

// The 268-byte thread status.
void fill_prstatus(u8* s, task_struct* t, const coredump_state* cs, bool fpvalid) {
    memset(s, 0, 268);
    s32 signo = *(const s32*)cs->signal_info;
    put32(s, (u32)signo);
    s[12] = (u8)(signo >> 8);
    s[13] = (u8)signo;
    put32(s + 16, t->pending.signal.sig[0]);
    put32(s + 20, t->blocked.sig[0]);
    pid_namespace* ns = task_active_pid_ns(current);
    // The thread's own id: a debugger tells the threads apart by it.
    put32(s + 24, (u32)__task_pid_nr_ns(t, PIDTYPE_PID, ns));
    put32(s + 28, t->real_parent ? (u32)task_tgid_nr_ns(t->real_parent, ns) : 0);
    put32(s + 32, (u32)__task_pid_nr_ns(t, PIDTYPE_PGID, ns));
    put32(s + 36, (u32)__task_pid_nr_ns(t, PIDTYPE_SID, ns));
    process_signal_state* sig = t->signal;
    bool leader = thread_group_leader(t);
    // The leader's entry adds the times gathered in the shared signal record; other threads report
    // just their own.
    times_pair(s + 40, leader ? sig->utime + t->utime : t->utime);
    times_pair(s + 48, leader ? sig->stime + t->stime : t->stime);
    times_pair(s + 56, sig->cutime);
    times_pair(s + 64, sig->cstime);
    u32 regs[48] = {};
    regset_fetch(t, &task_user_regset_view(t)->regsets[0], sizeof(regs), regs);
    // 48 words from offset 72 end at 264, exactly where the floating-point flag goes.
    for (int i = 0; i < 48; i++) put32(s + 72 + 4 * i, regs[i]);
    put32(s + 264, fpvalid ? 1 : 0);
}

// The 128-byte process information.
void fill_prpsinfo(u8* p, task_struct* t) {
    memset(p, 0, 128);
    unsigned state = t->__state;
    // The lowest state bit's position plus one, or 0 for state 0: states 0, 1, 2 and 4 give R, S,
    // D and T. Numbers past the six letters give a dot.
    int num = state ? __builtin_ctz(state) + 1 : 0;
    static const char letters[] = "RSDTZW";
    char letter = num > 5 ? '.' : letters[num];
    p[0] = (u8)num;
    p[1] = (u8)letter;
    p[2] = letter == 'Z';
    p[3] = (u8)(t->static_prio - 120);
    put32(p + 4, t->process_flags);
    const cred* c = t->real_cred;
    put32(p + 8, c->uid);
    put32(p + 12, c->gid);
    pid_namespace* ns = task_active_pid_ns(current);
    put32(p + 16, (u32)task_tgid_nr_ns(t, ns));
    put32(p + 20, t->real_parent ? (u32)task_tgid_nr_ns(t->real_parent, ns) : 0);
    put32(p + 24, (u32)__task_pid_nr_ns(t, PIDTYPE_PGID, ns));
    put32(p + 28, (u32)__task_pid_nr_ns(t, PIDTYPE_SID, ns));
    memcpy(p + 32, t->comm, strnlen(t->comm, 16));
    mm_struct* mm = t->mm;
    if (mm && mm->arg_end > mm->arg_start) {
        unsigned long n = mm->arg_end - mm->arg_start;
        // The field has 80 bytes, so 79 leave room for the terminator. The zero bytes between
        // arguments become blanks, and a failed copy leaves an empty string.
        if (n > 79) n = 79;
        char* args = (char*)p + 48;
        if (copy_from_user(args, user_ptr_from_addr<const char>(mm->arg_start), n)) n = 0;
        for (unsigned long i = 0; i < n; i++)
            if (!args[i]) args[i] = ' ';
        args[n] = 0;
        // The last argument's own terminator is not a separator.
        if (n && args[n - 1] == ' ') args[n - 1] = 0;
    }
}

// The mapped-files note; false when it does not fit its limit.
bool fill_files_note(coredump_state* cs, note_buf* note) {
    // A first guess of 64 bytes per area. When the paths do not fit, the buffer is freed and the
    // loop retries with a quarter more, until size reaches the limit: 100 areas start at 6400,
    // then 8000. On success the buffer passes to the caller through note->data.
    u32 size = (u32)cs->area_count * 64;
    for (;;) {
        if (size >= core_file_note_size_limit) {
            static bool warned;
            if (!warned)
                printk(KERN_WARNING "coredump Note size too large: %u (does kernel.core_file_note_size_limit sysctl "
                                    "need adjustment?\n",
                       size);
            warned = true;
            return false;
        }
        u32 bufsize = (size + 4095) & ~4095u;
        u8* buf = (u8*)kzalloc(bufsize ? bufsize : 4096, GFP_KERNEL);
        if (!buf) return false;
        unsigned count = 0;
        for (int i = 0; i < cs->area_count; i++)
            if (cs->area_snapshot[i].file) count++;
        // Two words (entry count, page size), three words per mapped file, then the packed names
        // in the same order. With 3 files the names start at 8 + 36 = 44.
        u32 names_at = 8 + count * 12;
        u32 used = names_at;
        bool restart = false;
        unsigned k = 0;
        for (int i = 0; i < cs->area_count && !restart; i++) {
            coredump_area* e = &cs->area_snapshot[i];
            if (!e->file) continue;
            char* p = d_path(&e->file->path, (char*)buf + used, (int)(bufsize - used));
            if (IS_ERR(p)) {
                if (PTR_ERR(p) == -ENAMETOOLONG) restart = true;
                continue;
            }
            size_t len = strlen(p) + 1;
            // The path may lie further up in the same buffer and overlap its destination, hence
            // memmove.
            memmove(buf + used, p, len);
            used += (u32)len;
            put32(buf + 8 + k * 12, (u32)e->start);
            put32(buf + 12 + k * 12, (u32)e->end);
            put32(buf + 16 + k * 12, (u32)e->pgoff);
            k++;
        }
        if (restart) {
            kfree(buf);
            size = size * 5 / 4;
            continue;
        }
        // Areas whose path could not be made are left out: close the gap.
        if (k < count) {
            // A reader looks for the names right behind entry k. With count 3 and k 2 they move
            // from 44 down to 32.
            memmove(buf + 8 + k * 12, buf + names_at, used - names_at);
            used -= (count - k) * 12;
        }
        put32(buf, k);
        put32(buf + 4, 4096);
        *note = {"CORE", NT_FILE, used, buf};
        return true;
    }
}

}  // namespace

// The status and floating-point notes of one thread.
struct thread_notes {
    u8 prstatus[268];
    u64 fpregs[33];
    bool fpvalid;
};

// Returns 0 when the working buffers cannot be allocated, otherwise 1. A failed emit clears ok,
// which skips the remaining output but not the freeing at the end.
int elf_core_write(void* state) {
    coredump_state* cs = (coredump_state*)state;
    task_struct* me = current;
    mm_struct* mm = me->mm;
    // The dumping thread first, then the threads stopped for the dump.
    int nthreads = 1;
    if (cs->threads)
        for (core_thread* ct = cs->threads->dumper.next; ct; ct = ct->next) nthreads++;
    thread_notes* th = (thread_notes*)kzalloc(sizeof(thread_notes) * nthreads, GFP_KERNEL);
    u8* psinfo = (u8*)kzalloc(128, GFP_KERNEL);
    u8* siginfo = (u8*)kzalloc(128, GFP_KERNEL);
    note_buf* notes = (note_buf*)kzalloc(sizeof(note_buf) * (5 + 2 * nthreads), GFP_KERNEL);
    if (!th || !psinfo || !siginfo || !notes) {
        kfree(th);
        kfree(psinfo);
        kfree(siginfo);
        kfree(notes);
        return 0;
    }
    {
        int k = 0;
        // The list head stands for the dumping thread itself, whose task comes from me; ct->next
        // supplies the others. Without cs->threads the loop runs once and does not touch ct.
        for (core_thread* ct = cs->threads ? &cs->threads->dumper : nullptr; k < nthreads; ct = ct ? ct->next : nullptr, k++) {
            task_struct* t = k == 0 ? me : ct->task;
            // The state counts only when all 264 bytes came back; otherwise the thread gets no
            // floating-point note.
            th[k].fpvalid = regset_fetch(t, &task_user_regset_view(t)->regsets[1], 33 * 8, th[k].fpregs) == 33 * 8;
            fill_prstatus(th[k].prstatus, t, cs, th[k].fpvalid);
        }
    }
    fill_prpsinfo(psinfo, me);
    memcpy(siginfo, cs->signal_info, 32);
    u32 auxv_words = 0;
    while (auxv_words + 2 <= 80 && mm->saved_auxv[auxv_words]) auxv_words += 2;
    auxv_words += 2;  // with the end pair

    int nn = 0;
    notes[nn++] = {"CORE", NT_PRSTATUS, 268, th[0].prstatus};
    notes[nn++] = {"CORE", NT_PRPSINFO, 128, psinfo};
    notes[nn++] = {"CORE", NT_SIGINFO, 128, siginfo};
    notes[nn++] = {"CORE", NT_AUXV, auxv_words * 4, mm->saved_auxv};
    note_buf files;
    bool have_files = fill_files_note(cs, &files);
    if (have_files) notes[nn++] = files;
    for (int k = 0; k < nthreads; k++) {
        // A floating-point note belongs to the thread whose status came last, so the pairs must
        // stay together.
        if (k) notes[nn++] = {"CORE", NT_PRSTATUS, 268, th[k].prstatus};
        if (th[k].fpvalid) notes[nn++] = {"CORE", NT_PRFPREG, 33 * 8, th[k].fpregs};
    }

    u32 notes_size = 0;
    for (int i = 0; i < nn; i++) notes_size += note_size(notes[i]);
    u32 segs = (u32)cs->area_count + 1;
    u32 phnum = segs > PN_XNUM ? PN_XNUM : segs;
    u32 phoff = ELF_HDR, notes_off = ELF_HDR + ELF_PHDR * segs;
    // Memory data starts on a page boundary: with 2 areas and 1000 bytes of notes, 148 + 1000
    // rounds up to 4096.
    u64 data_start = ((u64)notes_off + notes_size + 4095) & ~4095ull;
    u64 total_dump = 0;
    for (int i = 0; i < cs->area_count; i++) total_dump += cs->area_snapshot[i].dump_size;

    u8 eh[ELF_HDR] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    eh[17] = 4;  // core
    eh[19] = 20;  // PowerPC
    put32(eh + 20, 1);
    put32(eh + 28, phoff);
    // The 16-bit count field cannot express 0xffff segments or more. It then holds 0xffff, and the
    // real count goes into one section header placed after the memory data, hence total_dump in
    // its offset.
    if (segs >= PN_XNUM) put32(eh + 32, (u32)(data_start + total_dump));
    eh[41] = ELF_HDR;
    eh[43] = ELF_PHDR;
    eh[44] = (u8)(phnum >> 8);
    eh[45] = (u8)phnum;
    if (segs >= PN_XNUM) {
        eh[47] = 40;
        eh[49] = 1;
    }
    bool ok = core_emit(cs, eh, ELF_HDR);
    u8 ph[ELF_PHDR] = {};
    put32(ph, 4);  // the notes
    put32(ph + 4, notes_off);
    put32(ph + 16, notes_size);
    put32(ph + 28, 4);
    ok = ok && core_emit(cs, ph, ELF_PHDR);
    u64 off = data_start;
    for (int i = 0; ok && i < cs->area_count; i++) {
        coredump_area* e = &cs->area_snapshot[i];
        memset(ph, 0, sizeof(ph));
        put32(ph, 1);
        put32(ph + 4, (u32)off);
        put32(ph + 8, (u32)e->start);
        // A file size below the memory size tells a reader that the rest of the area was not
        // dumped.
        put32(ph + 16, (u32)e->dump_size);
        put32(ph + 20, (u32)(e->end - e->start));
        put32(ph + 24, ((e->flags & VM_READ) ? 4 : 0) | ((e->flags & VM_WRITE) ? 2 : 0) | ((e->flags & VM_EXEC) ? 1 : 0));
        put32(ph + 28, 0x1000);
        off += e->dump_size;
        ok = core_emit(cs, ph, ELF_PHDR);
    }
    for (int i = 0; ok && i < nn; i++) ok = write_note(cs, notes[i]);
    ok = ok && core_skip_to(cs, data_start);
    for (int i = 0; ok && i < cs->area_count; i++) {
        coredump_area* e = &cs->area_snapshot[i];
        if (e->dump_size) ok = core_write_user_range(cs, e->start, e->dump_size);
    }
    if (ok && segs >= PN_XNUM) {
        u8 sh[40] = {};
        put32(sh + 20, 1);
        put32(sh + 28, segs);
        core_emit(cs, sh, 40);
    }
    kfree(th);
    kfree(psinfo);
    kfree(siginfo);
    kfree(notes);
    // files is set only when fill_files_note succeeded.
    if (have_files) kfree(files.data);
    return 1;
}
