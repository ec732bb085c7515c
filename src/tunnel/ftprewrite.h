#pragma once
// FTP address rewriting on the FTP channel: a passive-mode reply
// ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"), a "PORT h1,h2,h3,h4,p1,p2"
// command, an extended passive reply ("229 ... (|||port|)") or an IPv4
// "EPRT |1|h1.h2.h3.h4|port|" command names a data port; the stream opens a
// data link for it and announces its own address and the data link's port
// instead. Only a text's address and port are replaced; every other byte stays.
#include <cstddef>
#include <cstdint>

enum FtpTextKind {
    FTP_TEXT_NONE = 0,      // not an FTP text that names a data port
    FTP_TEXT_PASSIVE = 1,   // "227 ENTERING PASSIVE MODE (" (any case)
    FTP_TEXT_PORT = 2,      // "PORT " (any case)
    FTP_TEXT_EXTENDED_PASSIVE = 3,   // "229 " with "(|||port|)" on its line
    FTP_TEXT_EXTENDED_PORT = 4,      // "EPRT " (any case), IPv4 only
};

// PORT and EPRT come from the FTP client; 227 and 229 from the server.
bool isFtpClientText(FtpTextKind kind);

// One FTP text in a payload that names a data port.
// - 227 and PORT: six decimal numbers, one to three digits each, 0 to 255,
//   separated by "," (blanks allowed around them); the sixth is followed by ")"
//   in a 227 reply and by a blank, CR or LF in a PORT command.
// - 229: after the first "(" of the line, three delimiters, the port, a
//   delimiter and ")"; EPRT: a delimiter, "1", a delimiter, a dotted IPv4
//   address, a delimiter, the port and a delimiter. The delimiter is one
//   printable character other than a digit, the same throughout; the port is
//   decimal, one to five digits, 1 to 65535.
// Any other text is no FtpDataText and is left alone.
struct FtpDataText {
    FtpTextKind kind;     // FTP_TEXT_NONE: none found
    size_t lineStart;     // offset of the line's first byte
    size_t numbersStart;  // offset of what is replaced: the six numbers, the
                          // 229's port, the EPRT's address, delimiter and port
    size_t numbersEnd;    // offset just past it
    int port;             // the announced data port
    char delimiter;       // of a 229 or EPRT text
};

// The first FTP text at or after `from` in the first `size` bytes of a
// payload. A text counts only where a line starts: at offset 0 or after LF.
// Use it in a loop (from = numbersEnd of the last one) to see every data port
// that a payload announces.
FtpDataText findFtpDataText(const unsigned char* payload, size_t size, size_t from);

// Writes "a,b,c,d,p1,p2" for `address` (IPv4, network byte order: the first
// number of the dotted form is the lowest byte) and `port` into out with a NUL.
// Returns its length without the NUL, or 0 when it does not fit.
size_t formatFtpHostPort(uint32_t address, int port, char* out, size_t outSize);

// What stands in place of text's numbers with `address` and `port`: the six
// numbers of formatFtpHostPort, a 229's port, or an EPRT's "a.b.c.d", its
// delimiter and the port. With a NUL; its length, or 0 when it does not fit.
size_t formatFtpDataNumbers(const FtpDataText& text, uint32_t address, int port, char* out, size_t outSize);

// What an FtpControlSession did with the texts of one rewrite.
struct FtpRewrittenText {
    FtpTextKind kind;
    int announced;   // the port the last text named as it arrived
    int written;     // the port that now stands in the texts
};

// The caller's side of FtpControlSession::rewrite.
class FtpDataLinkOpener {
public:
    // Opens a data link for a text that announces `port`. Returns the port to
    // announce instead, `port` itself to leave the text, or -1 (text left).
    virtual int openDataLink(FtpTextKind kind, int port) = 0;
    // The IPv4 address (network byte order) that the rewritten texts name.
    virtual uint32_t ownAddress() = 0;
    // Called once per rewrite whose texts were given the new port.
    virtual void textRewritten(const FtpRewrittenText& text) = 0;

protected:
    ~FtpDataLinkOpener() = default;
};

// The caller's side of FtpControlSession::observe.
class FtpPortListener {
public:
    virtual void portAnnounced(FtpTextKind kind, int port) = 0;

protected:
    ~FtpPortListener() = default;
};

// The longest line, CR LF included, that can be an FTP text: one relay read.
constexpr size_t FTP_LINE_LIMIT = 10240;

// Which program of the control connection bytes come from.
enum class FtpSide { Client = 0, Server = 1 };

// One FTP control connection as the two directions carry it, cut into whole
// CR LF-ended lines however the bytes arrive. A text counts only on a whole
// line of at most FTP_LINE_LIMIT bytes: PORT and EPRT as a command of the
// client; 227 and 229 as the first line of a reply of the server (after the
// CR LF that ended the reply before), and only in answer to a PASV or EPSV
// that the client sent. A line that may still become a text is carried in a
// fixed buffer until it is whole; every other byte goes on at once.
class FtpControlSession {
public:
    FtpControlSession();
    // A new control connection: nothing carried, nothing asked.
    void reset();

    // Bytes that go on unchanged: `listener` hears every data port they announce.
    void observe(FtpSide from, const unsigned char* data, size_t size, FtpPortListener& listener);

    // Bytes that are rewritten on their way: `data` holds `size` new bytes and
    // has room for `capacity` (at least size + carried(from)). The carried
    // start of a line is put in front of them; the texts of whole lines get
    // the opener's address (a 229 names none) and the port of one data link, opened for
    // the last of them (a text whose rewriting would not fit stays as it is);
    // the start of a line that may still become a text is carried to the next
    // call. Returns the bytes to pass on now.
    size_t rewrite(FtpSide from, unsigned char* data, size_t size, size_t capacity, FtpDataLinkOpener& opener);

    // Bytes carried for `from`: they go on in front of its next bytes.
    size_t carried(FtpSide from) const;
    // Copies the carried bytes to out (at most outSize) and forgets them.
    size_t takeCarried(FtpSide from, unsigned char* out, size_t outSize);

    // What a walk over whole lines keeps between calls.
    struct LineState {
        bool midLine = false;         // inside a line that cannot be a text
        bool lastCr = false;          // its last byte seen was CR
        unsigned char head[5] = {};   // the first bytes of the current line
        size_t headLength = 0;
        // Replies of the server: the next line starts a reply; the code of a
        // multi-line reply under way.
        bool replyStart = true;
        unsigned char replyCode[3] = {};
    };

private:
    struct Direction {
        LineState state;
        unsigned char line[FTP_LINE_LIMIT];   // the carried start of a line
        size_t lineLength = 0;
    };
    struct Walk;

    Direction& direction(FtpSide from) { return from == FtpSide::Client ? client : server; }
    const Direction& direction(FtpSide from) const { return from == FtpSide::Client ? client : server; }

    Direction client;
    Direction server;
    int passiveAsked = 0;   // PASV and EPSV of the client not yet answered by a text
};
