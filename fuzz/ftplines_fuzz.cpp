// One direction of an FTP control connection, cut at random points: what goes
// on (rewritten, and the carried rest at the end) and the data ports heard are
// the same as when the bytes come whole. With no data link opened, every byte
// goes on unchanged.
#include "platform/trace.h"
#include "tunnel/ftprewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void failed(const char* what, int line)
{
    std::fprintf(stderr, "fuzz check failed (line %d): %s\n", line, what);
    std::abort();
}
#define check(condition) ((condition) ? (void)0 : failed(#condition, __LINE__))

// Answers every data link alike, so that the port does not depend on the cut.
class Opener final : public FtpDataLinkOpener {
public:
    explicit Opener(int answer) : result(answer) {}
    int openDataLink(FtpTextKind, int port) override
    {
        lastAsked = port;
        return result;
    }
    uint32_t ownAddress() override { return 0x0100007f; }
    void textRewritten(const FtpRewrittenText& text) override { check(text.written == result); }
    int result;
    int lastAsked = -1;
};

class Listener final : public FtpPortListener {
public:
    void portAnnounced(FtpTextKind kind, int port) override { heard.push_back(kind * 100000 + port); }
    std::vector<int> heard;
};

struct Outcome {
    std::string passed;
    int lastAsked = -1;
    std::vector<int> heard;
};

Outcome run(FtpSide from, int asked, int answer, const uint8_t* data, size_t size, const std::vector<size_t>& cuts)
{
    Outcome out;
    FtpControlSession rewriting;
    FtpControlSession observing;
    const unsigned char pasv[] = "PASV\r\n";
    Listener none;
    for (int i = 0; i < asked; ++i) {
        rewriting.observe(FtpSide::Client, pasv, 6, none);
        observing.observe(FtpSide::Client, pasv, 6, none);
    }
    check(none.heard.empty());
    Opener opener(answer);
    Listener listener;
    std::vector<unsigned char> buffer;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    for (size_t end : ends) {
        const size_t length = end - at;
        observing.observe(from, data + at, length, listener);
        const size_t capacity = 2 * length + FTP_LINE_LIMIT + 64;
        buffer.assign(capacity, 0);
        std::copy(data + at, data + end, buffer.begin());
        size_t passed = rewriting.rewrite(from, buffer.data(), length, capacity, opener);
        check(passed <= capacity);
        out.passed.append(reinterpret_cast<const char*>(buffer.data()), passed);
        check(rewriting.carried(from) < FTP_LINE_LIMIT);
        at = end;
    }
    buffer.assign(FTP_LINE_LIMIT, 0);
    size_t carried = rewriting.takeCarried(from, buffer.data(), buffer.size());
    out.passed.append(reinterpret_cast<const char*>(buffer.data()), carried);
    out.lastAsked = opener.lastAsked;
    out.heard = listener.heard;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::getenv("ZORVANE_FUZZ_TRACE") == nullptr)
        setTraceEnabled(false);
    return 0;
}

// First byte: bit 0 the server's replies (else the client's commands), bits
// 1-2 what the data link answers (50000, -1, 21, 65535), bits 3-4 the PASV
// commands asked before. The next eight bytes place up to eight cuts; the rest
// is the bytes of the direction.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const FtpSide from = (data[0] & 1) != 0 ? FtpSide::Server : FtpSide::Client;
    const int answers[] = {50000, -1, 21, 65535};
    const int answer = answers[(data[0] >> 1) & 3];
    const int asked = (data[0] >> 3) & 3;
    const uint8_t* bytes = data + 9;
    const size_t length = size - 9;
    std::vector<size_t> cuts;
    for (int i = 1; i < 9; ++i) {
        if (data[i] != 0 && length > 0)
            cuts.push_back((static_cast<size_t>(data[i]) * 131u) % (length + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    const Outcome whole = run(from, asked, answer, bytes, length, {});
    const Outcome cut = run(from, asked, answer, bytes, length, cuts);
    check(cut.passed == whole.passed);
    check(cut.lastAsked == whole.lastAsked);
    check(cut.heard == whole.heard);
    if (answer == -1 || whole.lastAsked == -1)
        check(whole.passed == std::string(reinterpret_cast<const char*>(bytes), length));
    return 0;
}
