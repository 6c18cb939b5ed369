// The shell: lines of pipelines joined by ;, &&, || and &, with quoting,
// variables and $?, redirections (<, >, >>, 2>, 2>>, 2>&1) and the built-ins cd,
// exit, export, wait and exec.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "toolbox.h"

namespace {
int last_status;

constexpr int kMaxWords = 64;

enum tok_kind { WORD, PIPE, SEMI, AND, OR, BG, LT, GT, GTGT, ERR, ERRAPP, DUP21, END };
struct token {
    tok_kind kind;
    char* text;
};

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
                    v = getenv(name);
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
    const char* in;
    const char* out;
    const char* err;
    bool append, err_append, err_to_out;
};

int redirect(const command& c) {
    if (c.in) {
        int fd = open(c.in, O_RDONLY);
        if (fd < 0) return -1;
        dup2(fd, 0);
        close(fd);
    }
    if (c.out) {
        int fd = open(c.out, O_WRONLY | O_CREAT | (c.append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0) return -1;
        dup2(fd, 1);
        close(fd);
    }
    if (c.err) {
        int fd = open(c.err, O_WRONLY | O_CREAT | (c.err_append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0) return -1;
        dup2(fd, 2);
        close(fd);
    }
    if (c.err_to_out) dup2(1, 2);
    return 0;
}

bool builtin(command& c, int* status) {
    const char* name = c.argv[0];
    if (!strcmp(name, "cd")) {
        const char* to = c.argc > 1 ? c.argv[1] : getenv("HOME");
        *status = chdir(to ? to : "/") ? (perror("cd"), 1) : 0;
    } else if (!strcmp(name, "exit")) {
        exit(c.argc > 1 ? atoi(c.argv[1]) : last_status);
    } else if (!strcmp(name, "export")) {
        for (int i = 1; i < c.argc; i++) {
            char* eq = strchr(c.argv[i], '=');
            if (eq) {
                *eq = 0;
                setenv(c.argv[i], eq + 1, 1);
            }
        }
        *status = 0;
    } else if (!strcmp(name, "wait")) {
        int st;
        while (wait(&st) > 0)
            ;
        *status = 0;
    } else if (!strcmp(name, "exec")) {
        if (c.argc > 1) {
            redirect(c);
            execvp(c.argv[1], c.argv + 1);
            perror(c.argv[1]);
        }
        *status = 127;
    } else {
        return false;
    }
    return true;
}

[[noreturn]] void run_child(command& c) {
    if (redirect(c) < 0) {
        perror("sh");
        _exit(1);
    }
    if (toolbox_find(c.argv[0]) && !strchr(c.argv[0], '/')) {
        // Our own commands run in the forked shell without a new program.
        exit(toolbox_run(c.argc, c.argv));
    }
    execvp(c.argv[0], c.argv);
    fprintf(stderr, "sh: %s: %s\n", c.argv[0], errno == ENOENT ? "not found" : strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
}

// Runs the pipeline of tokens [from, to); answers its status.
int run_pipeline(token* t, int from, int to, bool background) {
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
    int status = 0;
    if (ncmd == 1 && !background && builtin(cmds[0], &status)) return status;
    pid_t pids[8];
    int in = -1;
    for (int i = 0; i < ncmd; i++) {
        int p[2] = {-1, -1};
        if (i + 1 < ncmd && pipe(p) < 0) {
            perror("sh: pipe");
            return 1;
        }
        pids[i] = fork();
        if (pids[i] == 0) {
            signal(SIGINT, SIG_DFL);
            if (in >= 0) dup2(in, 0), close(in);
            if (p[1] >= 0) dup2(p[1], 1), close(p[1]), close(p[0]);
            if (background && in < 0 && !cmds[i].in) {
                int nul = open("/dev/null", O_RDONLY);
                if (nul >= 0) dup2(nul, 0), close(nul);
            }
            run_child(cmds[i]);
        }
        if (in >= 0) close(in);
        if (p[1] >= 0) close(p[1]);
        in = p[0];
    }
    if (background) {
        printf("[%d] %d\n", 1, pids[ncmd - 1]);
        char pid[16];
        snprintf(pid, sizeof(pid), "%d", pids[ncmd - 1]);
        setenv("!", pid, 1);
        return 0;
    }
    for (int i = 0; i < ncmd; i++) {
        int st = 0;
        while (waitpid(pids[i], &st, 0) < 0 && errno == EINTR)
            ;
        if (i == ncmd - 1) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status;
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
            if (n) last_status = run_pipeline(toks, 0, n, op == BG);
        }
        if (op == END) break;
        pending = op;
        s = end + (op == AND || op == OR ? 2 : 1);
    }
}
}  // namespace

int sh_main(int argc, char** argv) {
    signal(SIGINT, SIG_IGN);
    if (argc > 2 && !strcmp(argv[1], "-c")) {
        run_line(argv[2]);
        return last_status;
    }
    FILE* in = stdin;
    if (argc > 1 && (in = fopen(argv[1], "r")) == nullptr) {
        perror(argv[1]);
        return 127;
    }
    bool interactive = in == stdin && isatty(0);
    char line[1024];
    for (;;) {
        if (interactive) {
            fputs(geteuid() ? "$ " : "# ", stdout);
            fflush(stdout);
        }
        if (!fgets(line, sizeof(line), in)) break;
        run_line(line);
        int st;
        while (waitpid(-1, &st, WNOHANG) > 0)
            ;
    }
    return last_status;
}
