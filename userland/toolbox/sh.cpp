// The shell: lines of pipelines joined by ;, &&, || and &, with quoting,
// variables and $?, redirections (<, >, >>, 2>, 2>>, 2>&1), the built-ins cd,
// pwd, exit, export, wait and exec, and jobs: on a terminal each pipeline is a
// process group of its own that the terminal's foreground follows, with
// the built-ins jobs, fg, bg and kill taking %N job numbers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "toolbox.h"

namespace {
constexpr int kMaxWords = 64;
int last_status;
pid_t shell_pid, last_background;  // $$ and $!
bool interactive;  // prompts and reports jobs
bool monitor;      // job control: process groups and the terminal's foreground
pid_t shell_pgid;

constexpr int kMaxJobs = 16, kMaxProcs = 8;
// The terminal's signals: ignored by a shell with job control, defaults in its jobs.
constexpr int kJobSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
enum proc_state { RUNNING, STOPPED, DONE };
struct job {
    int id;  // 0: a free slot
    pid_t pgid;
    pid_t pids[kMaxProcs];
    proc_state state[kMaxProcs];
    int count;
    int status;  // of the last process, as the shell reports it
    bool background;
    char text[128];
};
job jobs[kMaxJobs];

bool job_stopped(const job& j) {
    bool any = false;
    for (int i = 0; i < j.count; i++) {
        if (j.state[i] == RUNNING) return false;
        any |= j.state[i] == STOPPED;
    }
    return any;
}

bool job_done(const job& j) {
    for (int i = 0; i < j.count; i++)
        if (j.state[i] != DONE) return false;
    return true;
}

int status_of(int st) {
    if (WIFSTOPPED(st)) return 128 + WSTOPSIG(st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Records what waitpid told about pid; false when it is no job's.
bool note_status(pid_t pid, int st) {
    for (job& j : jobs)
        for (int i = 0; j.id && i < j.count; i++) {
            if (j.pids[i] != pid) continue;
            j.state[i] = WIFSTOPPED(st) ? STOPPED : WIFCONTINUED(st) ? RUNNING : DONE;
            if (!WIFCONTINUED(st) && (i == j.count - 1 || WIFSTOPPED(st))) j.status = status_of(st);
            return true;
        }
    return false;
}

// The job the shell means without a number: the newest stopped one, else
// the newest.
job* current_job() {
    job* best = nullptr;
    for (job& j : jobs)
        if (j.id && (!best || (job_stopped(j) && !job_stopped(*best)) ||
                     (job_stopped(j) == job_stopped(*best) && j.id > best->id)))
            best = &j;
    return best;
}

// %N, %%, %+, %- or %prefix; null (with a message) when none matches.
job* find_job(const char* spec, const char* who) {
    job* cur = current_job();
    job* found = nullptr;
    if (!spec || !strcmp(spec, "%%") || !strcmp(spec, "%+") || !strcmp(spec, "%")) {
        found = cur;
    } else if (!strcmp(spec, "%-")) {
        for (job& j : jobs)
            if (j.id && &j != cur && (!found || j.id > found->id)) found = &j;
    } else if (spec[0] == '%' && spec[1] >= '0' && spec[1] <= '9') {
        int id = atoi(spec + 1);
        for (job& j : jobs)
            if (j.id == id) found = &j;
    } else if (spec[0] == '%') {
        for (job& j : jobs)
            if (j.id && !strncmp(j.text, spec + 1, strlen(spec + 1))) found = &j;
    }
    if (!found) fprintf(stderr, "sh: %s: %s: no such job\n", who, spec ? spec : "current");
    return found;
}

void print_job(const job& j, const char* state) {
    job* cur = current_job();
    printf("[%d]%c  %-24s%s%s\n", j.id, &j == cur ? '+' : ' ', state, j.text, j.background &&
           !strcmp(state, "Running") ? " &" : "");
}

const char* end_text(const job& j) {
    int st = j.status;
    if (st < 128) return st ? "Exit" : "Done";
    static char text[32];
    int sig = st - 128;
    const char* names[] = {"", "Hangup", "Interrupt", "Quit", "Illegal instruction", "Trace/breakpoint trap",
                           "Aborted", "Bus error", "Floating point exception", "Killed", "User defined signal 1",
                           "Segmentation fault", "User defined signal 2", "Broken pipe", "Alarm clock",
                           "Terminated"};
    if (sig < 16) return names[sig];
    snprintf(text, sizeof(text), "Signal %d", sig);
    return text;
}

// Notes what has ended or stopped, without waiting.
void collect_statuses() {
    int st;
    pid_t p;
    // A job continued by a signal from elsewhere runs again.
    while ((p = waitpid(-1, &st, WNOHANG | WUNTRACED | WCONTINUED)) > 0) note_status(p, st);
}

// Reaps what has ended or stopped; on a terminal reports the background
// jobs that ended, and forgets them.
void reap_jobs(bool report) {
    collect_statuses();
    for (job& j : jobs) {
        if (!j.id || !job_done(j)) continue;
        if (report && j.background) print_job(j, end_text(j));
        j.id = 0;
    }
    fflush(stdout);
}

// Waits until the foreground job ends or stops, then takes the terminal
// back; answers the job's status.
int wait_foreground(job& j) {
    while (!job_done(j) && !job_stopped(j)) {
        int st;
        pid_t p = waitpid(-1, &st, WUNTRACED);
        if (p < 0) {
            if (errno == EINTR) continue;
            break;  // nothing left to wait for
        }
        note_status(p, st);
    }
    if (monitor) tcsetpgrp(0, shell_pgid);
    int status = j.status;
    if (job_stopped(j)) {
        j.background = true;
        if (interactive) putchar('\n'), print_job(j, "Stopped");
    } else {
        if (interactive && status > 128 && status != 128 + SIGPIPE)
            printf(status == 128 + SIGINT ? "\n" : "%s\n", end_text(j));
        j.id = 0;
    }
    fflush(stdout);
    return status;
}

// Lets a stopped or background job go on, in the foreground or not.
int continue_job(job& j, bool foreground) {
    for (int i = 0; i < j.count; i++)
        if (j.state[i] == STOPPED) j.state[i] = RUNNING;
    j.background = !foreground;
    if (foreground) {
        printf("%s\n", j.text);
        fflush(stdout);
        if (monitor) tcsetpgrp(0, j.pgid);
    }
    if (monitor) {
        kill(-j.pgid, SIGCONT);
    } else {
        for (int i = 0; i < j.count; i++)
            if (j.state[i] != DONE) kill(j.pids[i], SIGCONT);
    }
    if (foreground) return wait_foreground(j);
    print_job(j, "Running");
    fflush(stdout);
    return 0;
}

// jobs [-l|-p]: ended jobs are listed once more, then forgotten.
int builtin_jobs(int argc, char** argv) {
    collect_statuses();
    bool pids_only = argc > 1 && !strcmp(argv[1], "-p"), with_pids = argc > 1 && !strcmp(argv[1], "-l");
    for (job& j : jobs) {
        if (!j.id) continue;
        if (pids_only) {
            printf("%d\n", j.pids[0]);
            continue;
        }
        if (with_pids) printf("[%d] %d\n", j.id, j.pids[0]);
        print_job(j, job_done(j) ? end_text(j) : job_stopped(j) ? "Stopped" : "Running");
    }
    for (job& j : jobs)
        if (j.id && job_done(j)) j.id = 0;
    fflush(stdout);
    return 0;
}

// kill with job numbers: each %N becomes the job's process group (or its
// processes without job control), then the toolbox's kill does the rest.
int builtin_kill(int argc, char** argv) {
    char* args[kMaxWords + 2 * kMaxProcs];
    char numbers[kMaxWords][16];
    int n = 0, k = 1, used = 0;
    args[n++] = argv[0];
    // The options come before the first pid or job.
    for (; k < argc; k++) {
        const char* a = argv[k];
        if (a[0] == '%' || (a[0] >= '0' && a[0] <= '9')) break;
        args[n++] = argv[k];
        if (!strcmp(a, "-s") && k + 1 < argc) args[n++] = argv[++k];
    }
    if (k == argc) return cmd_kill(argc, argv);
    args[n++] = (char*)"--";
    for (; k < argc && n < kMaxWords; k++) {
        if (argv[k][0] != '%') {
            args[n++] = argv[k];
            continue;
        }
        job* j = find_job(argv[k], "kill");
        if (!j) return 1;
        for (int i = 0; i < (monitor ? 1 : j->count) && used < kMaxWords; i++) {
            if (!monitor && j->state[i] == DONE) continue;
            snprintf(numbers[used], sizeof(numbers[used]), "%d", monitor ? -j->pgid : j->pids[i]);
            args[n++] = numbers[used++];
        }
    }
    args[n] = nullptr;
    return cmd_kill(n, args);
}

// wait [%N|pid...]: without arguments every job.
int builtin_wait(int argc, char** argv) {
    int status = 0;
    if (argc == 1) {
        int st;
        pid_t p;
        while ((p = waitpid(-1, &st, 0)) > 0 || (p < 0 && errno == EINTR))
            if (p > 0) note_status(p, st);
        for (job& j : jobs)
            if (j.id && job_done(j)) j.id = 0;
        return 0;
    }
    for (int k = 1; k < argc; k++) {
        job* j = nullptr;
        if (argv[k][0] == '%') {
            j = find_job(argv[k], "wait");
            if (!j) return 127;
        } else {
            pid_t pid = atoi(argv[k]);
            for (job& c : jobs)
                for (int i = 0; c.id && i < c.count; i++)
                    if (c.pids[i] == pid) j = &c;
            if (!j) {
                int st;
                status = waitpid(pid, &st, 0) == pid ? status_of(st) : 127;
                continue;
            }
        }
        while (!job_done(*j)) {
            int st;
            pid_t p = waitpid(-1, &st, 0);
            if (p < 0 && errno != EINTR) break;
            if (p > 0) note_status(p, st);
        }
        status = j->status;
        j->id = 0;
    }
    return status;
}


enum tok_kind { WORD, PIPE, SEMI, AND, OR, BG, LT, GT, GTGT, ERR, ERRAPP, DUP21, END };
struct token {
    tok_kind kind;
    char* text;
};

// The shell's own variables, not exported: "NAME=value" strings.
constexpr int kMaxVars = 64;
char* shell_vars[kMaxVars];
// The script and its arguments, when the shell runs a script file.
char** script_argv;
int script_argc;

int var_slot(const char* name, size_t len) {
    for (int i = 0; i < kMaxVars; i++)
        if (shell_vars[i] && !strncmp(shell_vars[i], name, len) && shell_vars[i][len] == '=') return i;
    return -1;
}

// A shell variable, else an exported one.
const char* variable(const char* name) {
    int i = var_slot(name, strlen(name));
    return i >= 0 ? shell_vars[i] + strlen(name) + 1 : getenv(name);
}

bool is_assignment(const char* word) {
    if (!(*word == '_' || (*word >= 'A' && *word <= 'Z') || (*word >= 'a' && *word <= 'z'))) return false;
    for (; *word && *word != '='; word++)
        if (!(*word == '_' || (*word >= 'A' && *word <= 'Z') || (*word >= 'a' && *word <= 'z') ||
              (*word >= '0' && *word <= '9')))
            return false;
    return *word == '=';
}

// NAME=value: an exported variable stays exported, else it is the shell's.
void assign(const char* word) {
    size_t len = strcspn(word, "=");
    char name[64];
    snprintf(name, sizeof(name), "%.*s", (int)len, word);
    int i = var_slot(word, len);
    if (i < 0 && getenv(name)) {
        setenv(name, word + len + 1, 1);
        return;
    }
    if (i < 0)
        for (i = 0; i < kMaxVars && shell_vars[i]; i++)
            ;
    if (i == kMaxVars) {
        fprintf(stderr, "sh: too many variables\n");
        return;
    }
    free(shell_vars[i]);
    shell_vars[i] = strdup(word);
}

// export NAME moves a shell variable into the environment.
void export_name(const char* name) {
    int i = var_slot(name, strlen(name));
    if (i < 0) return;
    setenv(name, shell_vars[i] + strlen(name) + 1, 1);
    free(shell_vars[i]);
    shell_vars[i] = nullptr;
}

void unset_name(const char* name) {
    int i = var_slot(name, strlen(name));
    if (i >= 0) free(shell_vars[i]), shell_vars[i] = nullptr;
    unsetenv(name);
}

// Splits a line into words and operators; quotes group, $NAME and $?
// expand outside single quotes.
int tokenize(const char* s, token* out, int max, char* store) {
    int n = 0;
    while (n < max - 1) {
        while (*s == ' ' || *s == '\t' || *s == '\n') s++;
        if (!*s || *s == '#') break;
        if (s[0] == '2' && s[1] == '>' && s[2] == '&' && s[3] == '1') {
            out[n++] = {DUP21, nullptr};
            s += 4;
            continue;
        }
        if (s[0] == '2' && s[1] == '>') {
            bool app = s[2] == '>';
            out[n++] = {app ? ERRAPP : ERR, nullptr};
            s += app ? 3 : 2;
            continue;
        }
        tok_kind op = END;
        int len = 1;
        if (s[0] == '|' && s[1] == '|') op = OR, len = 2;
        else if (s[0] == '&' && s[1] == '&') op = AND, len = 2;
        else if (s[0] == '>' && s[1] == '>') op = GTGT, len = 2;
        else if (*s == '|') op = PIPE;
        else if (*s == ';') op = SEMI;
        else if (*s == '&') op = BG;
        else if (*s == '<') op = LT;
        else if (*s == '>') op = GT;
        if (op != END) {
            out[n++] = {op, nullptr};
            s += len;
            continue;
        }
        char* w = store;
        char quote = 0;
        while (*s && (quote || !strchr(" \t\n|;&<>", *s))) {
            if (!quote && (*s == '\'' || *s == '"')) {
                quote = *s++;
                continue;
            }
            if (quote && *s == quote) {
                quote = 0;
                s++;
                continue;
            }
            if (*s == '\\' && quote != '\'' && s[1]) {
                *store++ = s[1];
                s += 2;
                continue;
            }
            if (*s == '$' && quote != '\'' && s[1] >= '0' && s[1] <= '9') {
                // A positional parameter of a script: $0 is its name.
                int k = s[1] - '0';
                const char* v = k < script_argc ? script_argv[k] : "";
                strcpy(store, v);
                store += strlen(v);
                s += 2;
                continue;
            }
            if (*s == '$' && quote != '\'' && (s[1] == '$' || s[1] == '!')) {
                char value[16] = "";
                if (s[1] == '$') snprintf(value, sizeof(value), "%d", shell_pid);
                else if (last_background) snprintf(value, sizeof(value), "%d", last_background);
                strcpy(store, value);
                store += strlen(value);
                s += 2;
                continue;
            }
            if (*s == '$' && quote != '\'' && s[1] == '{' && strchr(s, '}')) {
                const char* close = strchr(s, '}');
                char name[64];
                int len = (int)(close - s - 2) < 63 ? (int)(close - s - 2) : 63;
                memcpy(name, s + 2, len);
                name[len] = 0;
                const char* v = !strcmp(name, "?") ? nullptr : variable(name);
                char value[16];
                if (!strcmp(name, "?")) snprintf(value, sizeof(value), "%d", last_status), v = value;
                if (v) {
                    strcpy(store, v);
                    store += strlen(v);
                }
                s = close + 1;
                continue;
            }
            if (*s == '$' && quote != '\'' && (s[1] == '?' || s[1] == '_' || (s[1] >= 'A' && s[1] <= 'Z') ||
                                               (s[1] >= 'a' && s[1] <= 'z'))) {
                s++;
                char value[16];
                const char* v;
                if (*s == '?') {
                    snprintf(value, sizeof(value), "%d", last_status);
                    v = value;
                    s++;
                } else {
                    char name[64];
                    int k = 0;
                    while (k < 63 && (*s == '_' || (*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') ||
                                      (*s >= '0' && *s <= '9')))
                        name[k++] = *s++;
                    name[k] = 0;
                    v = variable(name);
                }
                if (v) {
                    strcpy(store, v);
                    store += strlen(v);
                }
                continue;
            }
            *store++ = *s++;
        }
        *store++ = 0;
        out[n++] = {WORD, w};
    }
    out[n] = {END, nullptr};
    return n;
}

struct command {
    char* argv[kMaxWords];
    int argc;
    char* env[8];  // NAME=value words for this command alone
    int nenv;
    const char* in;
    const char* out;
    const char* err;
    bool append, err_append, err_to_out;
};

// Applies the command's redirections; on a failure says which file, "sh:
// name: error", and answers -1.
int redirect(const command& c) {
    struct {
        const char* path;
        int flags, fd;
    } steps[3] = {{c.in, O_RDONLY, 0},
                  {c.out, O_WRONLY | O_CREAT | (c.append ? O_APPEND : O_TRUNC), 1},
                  {c.err, O_WRONLY | O_CREAT | (c.err_append ? O_APPEND : O_TRUNC), 2}};
    for (auto& r : steps) {
        if (!r.path) continue;
        int fd = open(r.path, r.flags, 0644);
        if (fd < 0) {
            fprintf(stderr, "sh: %s: %s\n", r.path, strerror(errno));
            return -1;
        }
        dup2(fd, r.fd);
        close(fd);
    }
    if (c.err_to_out) dup2(1, 2);
    return 0;
}

bool run_builtin(command& c, int* status);

// A built-in runs in the shell itself: its redirections last while it runs.
bool builtin(command& c, int* status) {
    static const char* const names[] = {"cd", "pwd", "exit", "export", "unset", "wait", "jobs", "fg", "bg", "kill",
                                        "exec"};
    bool known = false;
    for (const char* n : names) known |= !strcmp(n, c.argv[0]);
    if (!known) return false;
    if (!strcmp(c.argv[0], "exec")) return run_builtin(c, status);  // for good
    bool redirected = c.in || c.out || c.err || c.err_to_out;
    int saved[3] = {-1, -1, -1};
    if (redirected)
        for (int fd = 0; fd < 3; fd++) saved[fd] = fcntl(fd, F_DUPFD, 10);
    if (redirected && redirect(c) < 0) *status = 1;
    else run_builtin(c, status);
    fflush(stdout);
    // Output the built-in lost fails it, as it does a command; the stream
    // goes on for the shell's next output.
    if (int error = ferror(stdout)) {
        fprintf(stderr, "sh: %s: write error: %s\n", c.argv[0], strerror(error));
        *status = 1;
        clearerr(stdout);
    }
    fflush(stderr);
    for (int fd = 0; fd < 3; fd++)
        if (saved[fd] >= 0) dup2(saved[fd], fd), close(saved[fd]);
    return true;
}

bool run_builtin(command& c, int* status) {
    const char* name = c.argv[0];
    if (!strcmp(name, "cd")) {
        const char* to = c.argc > 1 ? c.argv[1] : getenv("HOME");
        *status = chdir(to ? to : "/") ? (perror("cd"), 1) : 0;
    } else if (!strcmp(name, "pwd")) {
        char dir[512];
        *status = getcwd(dir, sizeof(dir)) ? (printf("%s\n", dir), fflush(stdout), 0) : (perror("pwd"), 1);
    } else if (!strcmp(name, "exit")) {
        exit(c.argc > 1 ? atoi(c.argv[1]) : last_status);
    } else if (!strcmp(name, "export")) {
        for (int i = 1; i < c.argc; i++) {
            char* eq = strchr(c.argv[i], '=');
            if (eq) {
                *eq = 0;
                unset_name(c.argv[i]);
                setenv(c.argv[i], eq + 1, 1);
            } else {
                export_name(c.argv[i]);
            }
        }
        *status = 0;
    } else if (!strcmp(name, "unset")) {
        for (int i = 1; i < c.argc; i++) unset_name(c.argv[i]);
        *status = 0;
    } else if (!strcmp(name, "wait")) {
        *status = builtin_wait(c.argc, c.argv);
    } else if (!strcmp(name, "jobs")) {
        *status = builtin_jobs(c.argc, c.argv);
    } else if (!strcmp(name, "fg") || !strcmp(name, "bg")) {
        job* j = find_job(c.argc > 1 ? c.argv[1] : nullptr, name);
        *status = j ? continue_job(*j, name[0] == 'f') : 1;
    } else if (!strcmp(name, "kill")) {
        *status = builtin_kill(c.argc, c.argv);
    } else if (!strcmp(name, "exec")) {
        // Without a program the redirections stay for the shell itself.
        if (redirect(c) < 0) {
            *status = 1;
        } else if (c.argc > 1) {
            execvp(c.argv[1], c.argv + 1);
            perror(c.argv[1]);
            *status = 127;
        } else {
            *status = 0;
        }
    } else {
        return false;
    }
    return true;
}

[[noreturn]] void run_child(command& c) {
    if (redirect(c) < 0) _exit(1);
    for (int k = 0; k < c.nenv; k++) {
        char* eq = strchr(c.env[k], '=');
        *eq = 0;
        setenv(c.env[k], eq + 1, 1);
    }
    if (toolbox_find(c.argv[0]) && !strchr(c.argv[0], '/')) {
        // Our own commands run in the forked shell without a new program;
        // like a new program they see only the exported variables.
        memset(shell_vars, 0, sizeof(shell_vars));
        exit(toolbox_run(c.argc, c.argv));
    }
    execvp(c.argv[0], c.argv);
    fprintf(stderr, "sh: %s: %s\n", c.argv[0], errno == ENOENT ? "not found" : strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
}

// Runs the pipeline of tokens [from, to); answers its status.
int run_pipeline(token* t, int from, int to, bool background, const char* text) {
    command cmds[8];
    int ncmd = 0;
    memset(&cmds[0], 0, sizeof(command));
    for (int i = from; i < to; i++) {
        command& c = cmds[ncmd];
        switch (t[i].kind) {
        case WORD:
            if (c.argc < kMaxWords - 1) c.argv[c.argc++] = t[i].text;
            break;
        case LT:
        case GT:
        case GTGT:
        case ERR:
        case ERRAPP:
            if (i + 1 >= to || t[i + 1].kind != WORD) {
                fprintf(stderr, "sh: syntax error near redirection\n");
                return 2;
            }
            if (t[i].kind == LT) c.in = t[i + 1].text;
            else if (t[i].kind == ERR || t[i].kind == ERRAPP) c.err = t[i + 1].text, c.err_append = t[i].kind == ERRAPP;
            else c.out = t[i + 1].text, c.append = t[i].kind == GTGT;
            i++;
            break;
        case DUP21: c.err_to_out = true; break;
        case PIPE:
            if (ncmd == 7) return 2;
            memset(&cmds[++ncmd], 0, sizeof(command));
            break;
        default: break;
        }
    }
    ncmd++;
    for (int i = 0; i < ncmd; i++) {
        if (!cmds[i].argc) {
            if (ncmd > 1) fprintf(stderr, "sh: syntax error: empty command\n");
            return ncmd > 1 ? 2 : last_status;
        }
        cmds[i].argv[cmds[i].argc] = nullptr;
    }
    // Leading NAME=value words: alone they set shell variables, before a
    // command they are that command's environment.
    int assigns[8] = {};
    for (int i = 0; i < ncmd; i++)
        while (assigns[i] < cmds[i].argc && is_assignment(cmds[i].argv[assigns[i]])) assigns[i]++;
    if (ncmd == 1 && assigns[0] == cmds[0].argc) {
        for (int k = 0; k < cmds[0].argc; k++) assign(cmds[0].argv[k]);
        return 0;
    }
    for (int i = 0; i < ncmd; i++) {
        if (!assigns[i]) continue;
        cmds[i].nenv = assigns[i] < 8 ? assigns[i] : 8;
        memcpy(cmds[i].env, cmds[i].argv, cmds[i].nenv * sizeof(char*));
        memmove(cmds[i].argv, cmds[i].argv + assigns[i], (cmds[i].argc - assigns[i] + 1) * sizeof(char*));
        cmds[i].argc -= assigns[i];
    }
    int status = 0;
    if (ncmd == 1 && !background && !assigns[0] && builtin(cmds[0], &status)) return status;
    reap_jobs(interactive);  // a free slot for the new job
    job* j = nullptr;
    for (job& f : jobs)
        if (!f.id) j = &f;
    if (!j) {
        fprintf(stderr, "sh: too many jobs\n");
        return 1;
    }
    int id = 1;
    for (job& o : jobs)
        if (o.id >= id) id = o.id + 1;
    *j = {};
    j->background = background;
    while (*text == ' ' || *text == '\t') text++;
    int len = (int)strcspn(text, "\n");
    while (len && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
    snprintf(j->text, sizeof(j->text), "%.*s", len, text);
    int in = -1;
    for (int i = 0; i < ncmd; i++) {
        int p[2] = {-1, -1};
        if (i + 1 < ncmd && pipe(p) < 0) {
            perror("sh: pipe");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (monitor) {
                // Both sides set the group, so it is right whichever runs first.
                setpgid(0, j->pgid);
                if (!background) tcsetpgrp(0, j->pgid ? j->pgid : getpid());
            }
            for (int sig : kJobSignals) signal(sig, SIG_DFL);
            if (background && !monitor) signal(SIGINT, SIG_IGN), signal(SIGQUIT, SIG_IGN);
            if (in >= 0) dup2(in, 0), close(in);
            if (p[1] >= 0) dup2(p[1], 1), close(p[1]), close(p[0]);
            if (background && !monitor && in < 0 && !cmds[i].in) {
                int nul = open("/dev/null", O_RDONLY);
                if (nul >= 0) dup2(nul, 0), close(nul);
            }
            run_child(cmds[i]);
        }
        if (pid < 0) {
            perror("sh: fork");
            if (p[0] >= 0) close(p[0]), close(p[1]);
            break;
        }
        if (!j->pgid) j->pgid = pid;
        if (monitor) setpgid(pid, j->pgid);
        j->pids[j->count] = pid;
        j->state[j->count++] = RUNNING;
        if (in >= 0) close(in);
        if (p[1] >= 0) close(p[1]);
        in = p[0];
    }
    if (in >= 0) close(in);
    if (!j->count) return 1;
    j->id = id;
    if (j->count < ncmd) j->status = 1;
    if (background) {
        if (interactive) printf("[%d] %d\n", j->id, j->pids[j->count - 1]);
        fflush(stdout);
        last_background = j->pids[j->count - 1];
        return 0;
    }
    if (monitor) tcsetpgrp(0, j->pgid);
    return wait_foreground(*j);
}

// The end of the list item starting at s (outside quotes, the next ;, &,
// && or ||); *op is the separator found.
const char* item_end(const char* s, tok_kind* op) {
    char quote = 0, prev = 0;
    for (; *s; prev = *s++) {
        if (quote) {
            if (*s == quote) quote = 0;
            else if (*s == '\\' && quote == '"' && s[1]) s++;
            continue;
        }
        if (*s == '\'' || *s == '"') quote = *s;
        else if (*s == '\\' && s[1]) s++;
        else if (*s == '#' ) break;
        else if (*s == ';') return *op = SEMI, s;
        else if (s[0] == '&' && s[1] == '&') return *op = AND, s;
        else if (s[0] == '|' && s[1] == '|') return *op = OR, s;
        else if (*s == '&' && prev != '>') return *op = BG, s;
    }
    *op = END;
    return s;
}

// Each list item is expanded just before it runs, so $? and variables
// see what the items before it did.
void run_line(const char* line) {
    static token toks[256];
    static char store[4096];
    static char item[1024];
    tok_kind pending = SEMI;  // how the next item depends on the last
    const char* s = line;
    for (;;) {
        tok_kind op;
        const char* end = item_end(s, &op);
        size_t len = (size_t)(end - s) < sizeof(item) - 1 ? (size_t)(end - s) : sizeof(item) - 1;
        memcpy(item, s, len);
        item[len] = 0;
        bool run = pending == SEMI || pending == BG || (pending == AND && last_status == 0) ||
                   (pending == OR && last_status != 0);
        if (run) {
            int n = tokenize(item, toks, 256, store);
            if (n) last_status = run_pipeline(toks, 0, n, op == BG, item);
        }
        if (op == END) break;
        pending = op;
        s = end + (op == AND || op == OR ? 2 : 1);
    }
}

volatile int prompt_interrupted;
void on_prompt_interrupt(int) { prompt_interrupted = 1; }

// On a terminal the shell takes the foreground for a process group of its
// own and leaves the terminal's signals to the jobs.
void take_terminal() {
    pid_t pgrp;
    while ((pgrp = tcgetpgrp(0)) >= 0 && pgrp != getpgrp()) kill(-getpgrp(), SIGTTIN);
    for (int sig : kJobSignals) signal(sig, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_prompt_interrupt;  // no restart: the read ends
    sigaction(SIGINT, &sa, nullptr);
    shell_pgid = getpid();
    if (getpgrp() != shell_pgid && setpgid(0, shell_pgid) < 0) return;  // a session leader keeps its group
    shell_pgid = getpgrp();
    monitor = tcsetpgrp(0, shell_pgid) == 0;
}
}  // namespace

int sh_main(int argc, char** argv) {
    // A shell the toolbox starts in a forked shell (sh FILE, sh -c) must
    // not inherit that shell's jobs and job control: its commands stay in
    // its own process group, the terminal's foreground it was given.
    memset(jobs, 0, sizeof jobs);
    monitor = interactive = false;
    last_background = 0;
    script_argv = nullptr;
    script_argc = 0;
    shell_pid = getpid();
    if (argc > 2 && !strcmp(argv[1], "-c")) {
        run_line(argv[2]);
        return last_status;
    }
    FILE* in = stdin;
    if (argc > 1 && (in = fopen(argv[1], "r")) == nullptr) {
        perror(argv[1]);
        return 127;
    }
    if (argc > 1) {
        script_argv = argv + 1;
        script_argc = argc - 1;
    }
    interactive = in == stdin && isatty(0);
    if (interactive) take_terminal();
    char line[1024];
    for (;;) {
        if (interactive) {
            prompt_interrupted = 0;
            reap_jobs(true);
            fputs(geteuid() ? "$ " : "# ", stdout);
            fflush(stdout);
        }
        if (interactive) {
            // A terminal in canonical mode gives a line a read; ^C at the
            // prompt interrupts the read and gives a fresh prompt.
            // The flag also catches a ^C that came while the prompt was
            // being written, before the read began.
            long n = prompt_interrupted ? -1 : read(0, line, sizeof(line) - 1);
            if (n < 0 && (prompt_interrupted || errno == EINTR)) {
                prompt_interrupted = 0;
                putchar('\n');
                continue;
            }
            if (n <= 0) break;
            line[n] = 0;
        } else if (!fgets(line, sizeof(line), in)) {
            break;
        }
        run_line(line);
        if (!interactive) reap_jobs(false);
    }
    return last_status;
}
