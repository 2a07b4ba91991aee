// Runs a command and prints its wall time in seconds, the peak resident memory of it
// and all it started, and its own peak, in KiB, as "SECONDS KIB SELFKIB", to standard
// error; exits with the command's status.
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The command's own high-water mark of resident memory, from /proc, in KiB; 0 once it
// has exited.
static long selfhwm(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    long kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: measure COMMAND [ARG...]\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    // getrusage's peak is the largest of the command and every process under it; the
    // command's own, read every 5 ms while it runs, leaves out the programs it starts.
    int status;
    struct rusage ru;
    long self = 0;
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, &ru);
        if (r < 0)
            return 1;
        if (r == pid)
            break;
        long now = selfhwm(pid);
        self = now > self ? now : self;
        usleep(5000);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    fprintf(stderr, "%.6f %ld %ld\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
            ru.ru_maxrss, self);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
