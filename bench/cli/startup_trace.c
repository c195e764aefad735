/* startup_trace OUT PROGRAM [ARGS...]: runs PROGRAM one instruction at a time and writes, in the
   order they first ran, the addresses of the instructions it executed in its own code, one
   hexadecimal link-time address a line. Only the first thread is followed. Exits with the
   program's status.

   startup_order.py turns these addresses into the layout of the code a command runs at start. */
#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: startup_trace OUT PROGRAM [ARGS...]\n");
        return 2;
    }
    char exe[PATH_MAX];
    if (!realpath(argv[2], exe)) {
        perror(argv[2]);
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return 2;

    /* The program's first mapping is its load base; its executable one holds the code. */
    char maps_path[64];
    snprintf(maps_path, sizeof maps_path, "/proc/%d/maps", (int)pid);
    FILE* maps = fopen(maps_path, "r");
    if (!maps) return 2;
    unsigned long base = 0, lo = 0, hi = 0;
    char line[PATH_MAX + 128];
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        char perms[8], path[PATH_MAX] = "";
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %4095s", &start, &end, perms, path) < 3) continue;
        if (strcmp(path, exe) != 0) continue;
        if (!base) base = start;
        if (perms[2] == 'x') lo = start, hi = end;
    }
    fclose(maps);
    if (!hi) {
        fprintf(stderr, "startup_trace: no code mapping of %s\n", exe);
        kill(pid, SIGKILL);
        return 2;
    }

    unsigned char* seen = calloc((hi - lo) / 8 + 1, 1);
    unsigned long* order = malloc(sizeof *order * 1024);
    size_t count = 0, room = 1024;
    int signal_to_pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SINGLESTEP, pid, 0, signal_to_pass) < 0) break;
        signal_to_pass = 0;
        if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != SIGTRAP) {
            signal_to_pass = WSTOPSIG(status);
            continue;
        }
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, 0, &regs) < 0) break;
        if (regs.rip < lo || regs.rip >= hi) continue;
        unsigned long at = regs.rip - lo;
        if (seen[at / 8] & (1u << (at % 8))) continue;
        seen[at / 8] |= (unsigned char)(1u << (at % 8));
        if (count == room) order = realloc(order, sizeof *order * (room *= 2));
        order[count++] = regs.rip - base;
    }

    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    for (size_t i = 0; i < count; ++i) fprintf(out, "%lx\n", order[i]);
    fclose(out);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
