/* Preloaded into a program that startup_trace runs one instruction at a time: its steady clocks
   run a thousand times slower, so the program's own time limits (the daemon probe's 500 ms) do
   not expire while it is being traced. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static struct timespec first;
static int have_first;

int clock_gettime(clockid_t clock, struct timespec* ts) {
    struct timespec now;
    long r = syscall(SYS_clock_gettime, clock, &now);
    if (r != 0) return (int)r;
    if (clock != CLOCK_MONOTONIC && clock != CLOCK_MONOTONIC_RAW && clock != CLOCK_BOOTTIME) {
        *ts = now;
        return 0;
    }
    if (!have_first) {
        first = now;
        have_first = 1;
    }
    long long since = (now.tv_sec - first.tv_sec) * 1000000000LL + (now.tv_nsec - first.tv_nsec);
    long long slowed = first.tv_sec * 1000000000LL + first.tv_nsec + since / 1000;
    ts->tv_sec = slowed / 1000000000LL;
    ts->tv_nsec = slowed % 1000000000LL;
    return 0;
}
