// libFuzzer target for the run record's reader. On every input: reading never fails
// but with a reason, and a record read whole is written back as one that reads the same.
#include "record.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// The numbers of a set, rising.
static std::vector<long> listed(const numbers &n)
{
    std::vector<long> v;
    for (long i = 0; (i = nextnum(n, i)) >= 0; i++)
        v.push_back(i);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size), err;
    record rec;
    std::vector<noted> lens;
    if (!parserecord(text, rec, err, &lens)) {
        if (err.empty())
            abort(); // a refusal always says why
        return 0;
    }
    if (rec.format != 3)
        return 0; // an earlier release's record is written back in this release's format
    record back;
    std::vector<noted> again;
    if (!parserecord(formatrecord(rec, lens), back, err, &again) || back.at != rec.at ||
        back.end != rec.end || listed(back.pairs) != listed(rec.pairs) ||
        listed(back.stay) != listed(rec.stay) || back.posted != rec.posted || again != lens)
        abort();
    return 0;
}
