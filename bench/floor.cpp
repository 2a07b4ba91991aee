// The floor for quorvel's run time: starts RNEWS from the search path once per body of
// an outbox, with arguments of the same shape and the body as standard input, and waits
// for each; nothing else.   floor OUTBOX COUNT
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor OUTBOX COUNT\n");
        return 2;
    }
    long n = atol(argv[2]);
    for (long i = 0; i < n; i++) {
        std::string body = std::string(argv[1]) + "/news" + std::to_string(i) + ".txt";
        int fd = open(body.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        char rnews[] = "RNEWS", f[] = "-fbench@example.net", s[] = "-sBenchmark article",
             g[] = "-nlocal.test";
        char *args[] = {rnews, f, s, g, nullptr};
        pid_t pid;
        int status;
        if (posix_spawnp(&pid, "RNEWS", &fa, nullptr, args, environ) != 0)
            return 1;
        posix_spawn_file_actions_destroy(&fa);
        close(fd);
        while (waitpid(pid, &status, 0) < 0)
            ;
    }
    return 0;
}
