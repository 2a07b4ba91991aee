// A stand-in RNEWS for the benchmark: reads its whole standard input and exits 0.
// With SINK_NOREAD set it exits at once without reading; with SINK_FAIL set it reads
// and exits 75, so that every pair is kept.
#include <cstdlib>
#include <unistd.h>

int main()
{
    if (getenv("SINK_NOREAD"))
        return 0;
    static char buf[65536];
    while (read(0, buf, sizeof buf) > 0)
        ;
    return getenv("SINK_FAIL") ? 75 : 0;
}
