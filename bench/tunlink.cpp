// A packet-level delaying link for the benchmark: two tun devices, NEAR in this network
// namespace and FAR in the namespace that NETNS names, with every IP packet that enters
// one held back by HALF milliseconds before it leaves the other. Unlike a proxy, this
// delays each segment and each acknowledgement on its own, as a long line does, so a
// sender that waits on Nagle's algorithm or a delayed acknowledgement pays for it.
// It prints "ready" once both devices exist, and the caller gives them addresses. Each
// line on standard input sets a new HALF, so one link serves a run of several delays.
//   tunlink NEAR FAR NETNS HALF      (needs root: CAP_NET_ADMIN and setns)
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

using clk = std::chrono::steady_clock;

struct held {
    clk::time_point due;
    std::string packet;
};

static int tun(const char *name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads every packet waiting on in and queues it to be due after half.
static void take(int in, std::deque<held> &q, clk::duration half)
{
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        q.push_back({clk::now() + half, std::string(buf, n)});
}

// Writes the packets that are due; a packet the device refuses is dropped, as a full
// line would drop it.
static void give(int out, std::deque<held> &q)
{
    auto now = clk::now();
    while (!q.empty() && q.front().due <= now) {
        if (write(out, q.front().packet.data(), q.front().packet.size()) < 0 && errno == EAGAIN)
            break;
        q.pop_front();
    }
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: tunlink NEAR FAR NETNS HALF\n");
        return 2;
    }
    auto half = std::chrono::milliseconds(atoi(argv[4]));
    int near = tun(argv[1]);
    int ns = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (near < 0 || ns < 0 || setns(ns, CLONE_NEWNET) < 0) {
        perror("tunlink");
        return 1;
    }
    int far = tun(argv[2]);
    if (far < 0) {
        perror("tunlink");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::deque<held> out, in; // near to far, far to near
    for (;;) {
        clk::time_point next = clk::time_point::max();
        if (!out.empty())
            next = out.front().due;
        if (!in.empty() && in.front().due < next)
            next = in.front().due;
        timespec ts = {1, 0}, *wait = &ts;
        if (next != clk::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clk::now());
            long long n = left.count() < 0 ? 0 : left.count();
            ts = {time_t(n / 1000000000), long(n % 1000000000)};
        }
        pollfd p[3] = {{near, POLLIN, 0}, {far, POLLIN, 0}, {0, POLLIN, 0}};
        if (ppoll(p, 3, wait, nullptr) < 0 && errno != EINTR)
            return 1;
        if (p[2].revents & (POLLIN | POLLHUP)) {
            char line[32];
            ssize_t n = read(0, line, sizeof line - 1);
            if (n <= 0)
                return 0; // the caller is done with the link
            line[n] = 0;
            half = std::chrono::milliseconds(atoi(line));
        }
        if (p[0].revents & POLLIN)
            take(near, out, half);
        if (p[1].revents & POLLIN)
            take(far, in, half);
        give(far, out);
        give(near, in);
    }
}
