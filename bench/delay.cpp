// A delaying link for the benchmark: listens on 127.0.0.1:PORT and relays each
// connection to 127.0.0.1:TARGET, holding every chunk back by HALF milliseconds each
// way, so that a round trip costs 2 * HALF. (A proxy: it carries what it reads as it
// reads it, which may hide a sender's stalls that a packet-level delay would show.)
//   delay PORT TARGET HALF
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using clk = std::chrono::steady_clock;

struct pipe1 {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<clk::time_point, std::string>> q;
    bool done = false;
};

// Reads from in, and writes each chunk to out once it is due.
static void relay(int in, int out, int half)
{
    pipe1 p;
    std::thread writer([&] {
        std::unique_lock<std::mutex> l(p.mu);
        for (;;) {
            p.cv.wait(l, [&] { return p.done || !p.q.empty(); });
            if (p.q.empty())
                break;
            auto due = p.q.front().first;
            std::string chunk = std::move(p.q.front().second);
            p.q.pop_front();
            l.unlock();
            std::this_thread::sleep_until(due);
            bool ok = send(out, chunk.data(), chunk.size(), MSG_NOSIGNAL) == (ssize_t)chunk.size();
            l.lock();
            if (!ok)
                break;
        }
        shutdown(out, SHUT_WR);
    });
    char buf[65536];
    // The proxy ends each connection's TCP, so its acknowledgements stand in for the
    // far end's: they go at once, as a client's that asks for it do, or a server that
    // holds a reply back for an acknowledgement (Nagle) would stall on the proxy alone.
    int one = 1;
    for (ssize_t n; setsockopt(in, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one),
                    (n = recv(in, buf, sizeof buf, 0)) > 0;) {
        std::lock_guard<std::mutex> l(p.mu);
        p.q.emplace_back(clk::now() + std::chrono::milliseconds(half), std::string(buf, n));
        p.cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(p.mu);
        p.done = true;
        p.cv.notify_one();
    }
    writer.join();
}

static sockaddr_in local(int port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int port = atoi(argv[1]), target = atoi(argv[2]), half = atoi(argv[3]), one = 1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = local(port);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, (sockaddr *)&sa, sizeof sa) < 0 || listen(l, 64) < 0)
        return 1;
    for (int c; (c = accept(l, nullptr, nullptr)) >= 0;) {
        std::thread([c, target, half] {
            int s = socket(AF_INET, SOCK_STREAM, 0), on = 1;
            sockaddr_in ta = local(target);
            if (connect(s, (sockaddr *)&ta, sizeof ta) == 0) {
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::thread back(relay, s, c, half);
                relay(c, s, half);
                back.join();
            }
            close(s);
            close(c);
        }).detach();
    }
    return 0;
}
