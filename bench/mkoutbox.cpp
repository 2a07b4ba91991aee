// Lays out a benchmark outbox: COUNT pairs of BYTES-byte bodies in DIR, for GROUP, with
// TAG in each subject so that runs never repeat an article, and with -i the same
// articles as files for an injector that reads headers (inews -h) instead.
//   mkoutbox [-i] DIR COUNT BYTES [GROUP [TAG]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool save(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && fclose(f) == 0 && ok;
}

int main(int argc, char **argv)
{
    bool inews = argc > 1 && strcmp(argv[1], "-i") == 0;
    argv += inews;
    argc -= inews;
    if (argc < 4) {
        fprintf(stderr, "usage: mkoutbox [-i] DIR COUNT BYTES [GROUP [TAG]]\n");
        return 2;
    }
    std::string dir = argv[1], group = argc > 4 ? argv[4] : "local.test";
    std::string tag = argc > 5 ? argv[5] : "";
    long count = atol(argv[2]), bytes = atol(argv[3]);
    std::string line = "The quick brown fox jumps over the lazy dog, again and again.\n";
    std::string body;
    while ((long)body.size() < bytes)
        body += line;
    body.resize(bytes);
    if (bytes > 0)
        body.back() = '\n';
    for (long i = 0; i < count; i++) {
        std::string from = "bench@example.net";
        std::string subject = "Benchmark article " + std::to_string(i) + " " + tag;
        std::string name = dir + "/news" + std::to_string(i);
        bool ok;
        if (inews) {
            ok = save(name + ".art", "From: " + from + "\nNewsgroups: " + group +
                                         "\nSubject: " + subject + "\n\n" + body);
        } else {
            std::string rec(450, '\0');
            rec.replace(0, from.size(), from);
            rec.replace(150, subject.size(), subject);
            rec.replace(300, group.size(), group);
            ok = save(name + ".dat", rec) && save(name + ".txt", body);
        }
        if (!ok) {
            perror(name.c_str());
            return 1;
        }
    }
    return 0;
}
