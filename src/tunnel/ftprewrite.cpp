/*
 * Finds and rewrites the FTP control lines that announce a data address and port: 227 passive
 * replies, PORT, 229 extended passive and EPRT. Parsers check each line's numbers and record where
 * they start and end, so the numbers can be replaced in place. FtpControlSession keeps line state
 * for each direction across chunks. It carries an unfinished line that may still become such a
 * text, and counts PASV/EPSV requests so that a server reply only counts when one was asked for.
 * rewrite first walks a copy to find the last text, asks the opener for one data-link port, then
 * walks again, replacing numbers within the given capacity.
 */
#include "tunnel/ftprewrite.h"

#include "platform/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Prefixes are upper case; beginsWithUpper folds only the text's a-z to match them.
constexpr char kPassivePrefix[] = "227 ENTERING PASSIVE MODE (";   // 27 characters
constexpr char kPortPrefix[] = "PORT ";                            // 5 characters
constexpr char kExtendedPassivePrefix[] = "229 ";
constexpr char kExtendedPortPrefix[] = "EPRT ";
constexpr size_t kMaxDigits = 3;
constexpr int kMaxNumber = 255;
constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;
constexpr size_t kTraceLine = 120;   // most of a line shown in a trace

bool beginsWithUpper(const unsigned char* text, size_t size, const char* prefix)
{
    size_t length = std::strlen(prefix);
    // A text shorter than the prefix cannot match; an empty prefix matches anything.
    if (size < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    return true;
}

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

size_t skipBlanks(const unsigned char* text, size_t size, size_t at)
{
    while (at < size && isBlank(text[at]))
        ++at;
    return at;
}

// One to maxDigits decimal digits, at most maxValue, not followed by another digit.
bool readDecimal(const unsigned char* text, size_t size, size_t* at, size_t maxDigits, int maxValue, int* value)
{
    size_t i = *at;
    size_t digits = 0;
    int number = 0;
    // More than maxDigits digits fail, leading zeros included, so "0255" is rejected for a 3-digit
    // field. At most five digits are read, so the value cannot overflow.
    while (i < size && text[i] >= '0' && text[i] <= '9') {
        if (++digits > maxDigits)
            return false;
        number = number * 10 + (text[i] - '0');
        ++i;
    }
    // Example: "256" reads as 256, above 255, and fails. *at moves only on success.
    if (digits == 0 || number > maxValue)
        return false;
    *at = i;
    *value = number;
    return true;
}

// One to three decimal digits, 0 to 255.
bool readNumber(const unsigned char* text, size_t size, size_t* at, int* value)
{
    return readDecimal(text, size, at, kMaxDigits, kMaxNumber, value);
}

// A data port of an extended text: one to five digits, 1 to 65535.
bool readPort(const unsigned char* text, size_t size, size_t* at, int* value)
{
    // Port 0 is rejected as well.
    return readDecimal(text, size, at, kMaxPortDigits, kMaxPort, value) && *value > 0;
}

// The delimiter of an extended text: printable, not a blank, not a digit.
bool isDelimiter(unsigned char c)
{
    // ASCII 0x21 to 0x7e, except digits.
    return c > ' ' && c < 0x7f && !(c >= '0' && c <= '9');
}

bool charAt(const unsigned char* text, size_t size, size_t at, unsigned char c)
{
    return at < size && text[at] == c;
}

// "(|||port|)" after the first "(" of the line that `at` is in.
bool readExtendedPassive(const unsigned char* text, size_t size, size_t at, FtpDataText* found)
{
    size_t open = at;
    // The search for "(" stops at a line feed, so it stays within the current line.
    while (open < size && text[open] != '(' && text[open] != '\n')
        ++open;
    if (!charAt(text, size, open, '(') || open + 1 >= size)
        return false;
    unsigned char d = text[open + 1];
    // Three equal delimiters must follow "("; the address fields between them are empty.
    if (!isDelimiter(d) || !charAt(text, size, open + 2, d) || !charAt(text, size, open + 3, d))
        return false;
    size_t i = open + 4;
    found->numbersStart = i;
    int port = 0;
    // Example: "(|||6446|)" gives numbersStart at "6", numbersEnd at the "|" after it, and port
    // 6446.
    if (!readPort(text, size, &i, &port) || !charAt(text, size, i, d) || !charAt(text, size, i + 1, ')'))
        return false;
    found->numbersEnd = i;
    found->port = port;
    found->delimiter = static_cast<char>(d);
    return true;
}

// "|1|a.b.c.d|port|" from `at`, blanks before it skipped. Another network
// protocol than 1 (IPv4) is no text.
bool readExtendedPort(const unsigned char* text, size_t size, size_t at, FtpDataText* found)
{
    size_t i = skipBlanks(text, size, at);
    if (i >= size || !isDelimiter(text[i]))
        return false;
    unsigned char d = text[i];
    // The network protocol must be exactly "1", between two copies of the delimiter.
    if (!charAt(text, size, i + 1, '1') || !charAt(text, size, i + 2, d))
        return false;
    i += 3;
    found->numbersStart = i;
    int number = 0;
    // Four dotted numbers, each 0 to 255; the dot is checked, and stepped over, before every
    // number after the first.
    for (int n = 0; n < 4; ++n) {
        if (n > 0 && !charAt(text, size, i++, '.'))
            return false;
        if (!readNumber(text, size, &i, &number))
            return false;
    }
    int port = 0;
    if (!charAt(text, size, i, d))
        return false;
    ++i;
    if (!readPort(text, size, &i, &port) || !charAt(text, size, i, d))
        return false;
    found->numbersEnd = i;
    found->port = port;
    found->delimiter = static_cast<char>(d);
    return true;
}

// The six numbers from `at`; false unless all six are sound and the right
// character follows the last.
bool readSixNumbers(const unsigned char* text, size_t size, size_t at, FtpTextKind kind, FtpDataText* found)
{
    int numbers[6];
    // Blanks are allowed before the first number and around each comma; numbersStart is the first
    // digit.
    size_t i = skipBlanks(text, size, at);
    found->numbersStart = i;
    for (int n = 0; n < 6; ++n) {
        if (n > 0) {
            i = skipBlanks(text, size, i);
            if (i >= size || text[i] != ',')
                return false;
            i = skipBlanks(text, size, i + 1);
        }
        if (!readNumber(text, size, &i, &numbers[n]))
            return false;
    }
    found->numbersEnd = i;
    // Passive needs ")" after optional blanks. PORT needs a blank, CR or LF right after the last
    // number, so a chunk ending on the digit fails.
    if (kind == FTP_TEXT_PASSIVE) {
        size_t close = skipBlanks(text, size, i);
        if (close >= size || text[close] != ')')
            return false;
    } else if (i >= size || !(isBlank(text[i]) || text[i] == '\r' || text[i] == '\n')) {
        return false;
    }
    // The last two numbers are the port's high and low bytes: 19,136 gives 19*256+136 = 5000.
    found->port = numbers[4] * 256 + numbers[5];
    return true;
}

struct KindText {
    const char* prefix;
    const char* name;   // in traces
};

// Read with an FtpTextKind as the index, so row 0 stands for FTP_TEXT_NONE.
constexpr KindText kKindTexts[] = {
    {"", ""},
    {kPassivePrefix, "Entering Passive"},
    {kPortPrefix, "Port Command"},
    {kExtendedPassivePrefix, "Extended Passive"},
    {kExtendedPortPrefix, "Eprt Command"},
};

// The text that starts a line at `start`, if any.
bool textAt(const unsigned char* payload, size_t size, size_t start, FtpDataText* found)
{
    const unsigned char* line = payload + start;
    // start must be below size; both callers keep to that.
    size_t rest = size - start;
    FtpTextKind kind = FTP_TEXT_NONE;
    const char* prefix = nullptr;
    // The first matching prefix wins. Only the prefix chooses the kind, and the parser then has to
    // accept the numbers.
    for (FtpTextKind k : {FTP_TEXT_PASSIVE, FTP_TEXT_PORT, FTP_TEXT_EXTENDED_PASSIVE, FTP_TEXT_EXTENDED_PORT}) {
        const char* p = kKindTexts[k].prefix;
        if (beginsWithUpper(line, rest, p)) {
            kind = k;
            prefix = p;
            break;
        }
    }
    if (kind == FTP_TEXT_NONE)
        return false;
    found->kind = kind;
    found->lineStart = start;
    // Offsets stored in found are relative to payload, not to the line.
    size_t at = start + std::strlen(prefix);
    bool sound = kind == FTP_TEXT_EXTENDED_PASSIVE ? readExtendedPassive(payload, size, at, found)
                 : kind == FTP_TEXT_EXTENDED_PORT  ? readExtendedPort(payload, size, at, found)
                                                   : readSixNumbers(payload, size, at, kind, found);
    if (!sound) {
        trace("A2AMODEL:%s without a sound address and port\n", kKindTexts[kind].name);
        return false;
    }
    return true;
}

// Length of the line at `start` without its line end, at most kTraceLine.
int traceLength(const unsigned char* payload, size_t size, size_t start)
{
    size_t end = start;
    // Stops at CR, LF, the end of the bytes, or 120 bytes.
    while (end < size && end - start < kTraceLine && payload[end] != '\r' && payload[end] != '\n')
        ++end;
    return static_cast<int>(end - start);
}

} // namespace

bool isFtpClientText(FtpTextKind kind)
{
    return kind == FTP_TEXT_PORT || kind == FTP_TEXT_EXTENDED_PORT;
}

FtpDataText findFtpDataText(const unsigned char* payload, size_t size, size_t from)
{
    FtpDataText found{FTP_TEXT_NONE, 0, 0, 0, 0, 0};
    size_t start = from;
    // A from that falls mid-line skips ahead to the next line start; with no later line feed there
    // is nothing to find.
    if (start > 0 && start <= size && payload[start - 1] != '\n') {
        const void* lineFeed = std::memchr(payload + start, '\n', size - start);
        if (lineFeed == nullptr)
            return found;
        start = static_cast<size_t>(static_cast<const unsigned char*>(lineFeed) - payload) + 1;
    }
    // The first line that holds a sound text is returned; FTP_TEXT_NONE when there is none.
    while (start < size) {
        FtpDataText candidate{FTP_TEXT_NONE, 0, 0, 0, 0, 0};
        if (textAt(payload, size, start, &candidate))
            return candidate;
        const void* lineFeed = std::memchr(payload + start, '\n', size - start);
        if (lineFeed == nullptr)
            break;
        start = static_cast<size_t>(static_cast<const unsigned char*>(lineFeed) - payload) + 1;
    }
    return found;
}

size_t formatFtpHostPort(uint32_t address, int port, char* out, size_t outSize)
{
    // The lowest byte of address is printed first, and the port as high then low byte. Example:
    // 0x0500000A with port 5000 gives "10,0,0,5,19,136".
    int n = std::snprintf(out, outSize, "%u,%u,%u,%u,%d,%d", address & 0xff, (address >> 8) & 0xff,
                          (address >> 16) & 0xff, (address >> 24) & 0xff, (port >> 8) & 0xff, port & 0xff);
    // 0 on an encoding error or truncation, which callers treat as nothing to write.
    if (n < 0 || static_cast<size_t>(n) >= outSize)
        return 0;
    return static_cast<size_t>(n);
}

size_t formatFtpDataNumbers(const FtpDataText& text, uint32_t address, int port, char* out, size_t outSize)
{
    int n = 0;
    switch (text.kind) {
    case FTP_TEXT_PASSIVE:
    case FTP_TEXT_PORT:
        return formatFtpHostPort(address, port, out, outSize);
    case FTP_TEXT_EXTENDED_PASSIVE:
        // Extended passive replaces only the port digits.
        n = std::snprintf(out, outSize, "%d", port);
        break;
    case FTP_TEXT_EXTENDED_PORT:
        // EPRT writes the address, the same delimiter and then the port, matching the span
        // readExtendedPort recorded.
        n = std::snprintf(out, outSize, "%u.%u.%u.%u%c%d", address & 0xff, (address >> 8) & 0xff,
                          (address >> 16) & 0xff, (address >> 24) & 0xff, text.delimiter, port);
        break;
    default:
        return 0;
    }
    if (n < 0 || static_cast<size_t>(n) >= outSize)
        return 0;
    return static_cast<size_t>(n);
}

namespace {

// Cap on the count of outstanding PASV/EPSV requests.
constexpr int kMaxPassiveAsked = 1 << 20;

bool sameUpper(const unsigned char* text, size_t length, const char* word)
{
    // The caller must pass a length no greater than strlen(word).
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(word[i]))
            return false;
    }
    return true;
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Where the CR LF that ends the line from `at` ends, or 0 when there is none.
size_t lineEnd(const unsigned char* data, size_t size, size_t at)
{
    // The search starts at at+1, so data[lf-1] is always readable. A bare LF is not a line end and
    // the search goes on. Example: "ab\r\n" from 0 finds the LF at 3 with CR at 2 and returns 4.
    size_t from = at + 1;
    while (from < size) {
        const void* found = std::memchr(data + from, '\n', size - from);
        if (found == nullptr)
            return 0;
        size_t lf = static_cast<size_t>(static_cast<const unsigned char*>(found) - data);
        if (data[lf - 1] == '\r')
            return lf + 1;
        from = lf + 1;
    }
    return 0;
}

} // namespace

// One walk over the bytes of one direction: whole lines are classified, the
// start of a line that may become a text is left to be carried.
struct FtpControlSession::Walk {
    FtpSide from;
    // state is this direction's own; asked is the session's passiveAsked, which both directions
    // share.
    LineState& state;
    int& asked;
    // Rewriting: the texts get `port` (and `address`) where they fit.
    bool rewriting = false;
    uint32_t address = 0;
    int port = -1;
    size_t capacity = 0;
    // What the walk found: the texts that count, the last of them, and
    // whether one was rewritten.
    int texts = 0;
    FtpDataText last{FTP_TEXT_NONE, 0, 0, 0, 0, 0};
    bool rewrote = false;
    FtpPortListener* listener = nullptr;

    void noteHead(const unsigned char* bytes, size_t length)
    {
        // Keeps at most sizeof head bytes from the start of the line, across chunks, for endLine
        // to inspect.
        while (state.headLength < sizeof state.head && length > 0) {
            state.head[state.headLength++] = *bytes++;
            --length;
        }
    }

    void startLine(const unsigned char* bytes, size_t length)
    {
        state.headLength = 0;
        state.midLine = false;
        state.lastCr = false;
        noteHead(bytes, length);
    }

    // The bookkeeping at the end of every line, from its first bytes.
    void endLine()
    {
        const unsigned char* h = state.head;
        const size_t n = state.headLength;
        if (from == FtpSide::Client) {
            // A client line "PASV" or "EPSV" followed by CR or a space adds one outstanding
            // request; n >= 5 ensures h[4] was recorded.
            if (n >= 5 && (sameUpper(h, 4, "PASV") || sameUpper(h, 4, "EPSV")) &&
                (h[4] == '\r' || h[4] == ' ') && asked < kMaxPassiveAsked)
                ++asked;
        } else if (state.replyStart) {
            if (n >= 4 && isDigit(h[0]) && isDigit(h[1]) && isDigit(h[2]) && h[3] == '-') {
                std::memcpy(state.replyCode, h, 3);
                state.replyStart = false;
            }
        } else if (n >= 4 && std::memcmp(h, state.replyCode, 3) == 0 && h[3] == ' ') {
            state.replyStart = true;
        }
        state.midLine = false;
        state.lastCr = false;
        state.headLength = 0;
    }

    // Whether a line that begins with these bytes may still be a text.
    bool mayBecomeText(const unsigned char* start, size_t length) const
    {
        // A line at or over FTP_LINE_LIMIT is never carried or counted.
        if (length >= FTP_LINE_LIMIT)
            return false;
        const char* const clientTexts[] = {"PORT ", "EPRT "};
        const char* const serverTexts[] = {"227 ", "229 "};
        // Server lines in the middle of a multi-line reply are never texts.
        if (from == FtpSide::Server && !state.replyStart)
            return false;
        for (const char* prefix : from == FtpSide::Client ? clientTexts : serverTexts) {
            // Only the bytes present are compared, so "PO" may still become "PORT ".
            size_t n = std::min(length, std::strlen(prefix));
            if (sameUpper(start, n, prefix))
                return true;
        }
        return false;
    }

    // A whole line at `line` (CR LF included): the text it counts as, if any.
    bool textOf(const unsigned char* line, size_t length, FtpDataText* text)
    {
        if (length > FTP_LINE_LIMIT)
            return false;
        // A server text counts only while a passive request is outstanding, and each one uses up a
        // request.
        if (from == FtpSide::Server && (!state.replyStart || asked == 0))
            return false;
        if (!mayBecomeText(line, std::min<size_t>(length, 5)))
            return false;
        FtpDataText found{FTP_TEXT_NONE, 0, 0, 0, 0, 0};
        // Parsed with offsets relative to the line. The kind must match the side: PORT/EPRT from
        // the client, 227/229 from the server.
        if (!textAt(line, length, 0, &found) || isFtpClientText(found.kind) != (from == FtpSide::Client))
            return false;
        if (from == FtpSide::Server)
            --asked;
        *text = found;
        return true;
    }

    // The whole line from `at` to `end` in data: classified, and rewritten
    // when it is a text; returns where it now ends.
    size_t takeLine(unsigned char* data, size_t* size, size_t at, size_t end)
    {
        startLine(data + at, end - at);
        FtpDataText text{FTP_TEXT_NONE, 0, 0, 0, 0, 0};
        if (textOf(data + at, end - at, &text)) {
            ++texts;
            last = text;
            if (listener != nullptr)
                listener->portAnnounced(text.kind, text.port);
            if (rewriting)
                end = replace(data, size, at, end, text);
        }
        endLine();
        return end;
    }

    size_t replace(unsigned char* data, size_t* size, size_t at, size_t end, const FtpDataText& text)
    {
        // No change without a valid port, or when the port is already the announced one.
        if (port < 0 || port > 65535 || port == text.port)
            return end;
        char numbers[32];
        size_t length = formatFtpDataNumbers(text, address, port, numbers, sizeof numbers);
        size_t oldLength = text.numbersEnd - text.numbersStart;
        // The whole buffer after the change must fit in capacity; otherwise the text stays as it
        // was.
        if (length == 0 || *size - oldLength + length > capacity) {
            trace("A2AMODEL: rewritten text would not fit in %zu bytes, left as it is\n", capacity);
            return end;
        }
        unsigned char* numbersAt = data + at + text.numbersStart;
        // Everything after the old numbers moves to follow the new ones; memmove copes with the
        // overlap whether the line grows or shrinks.
        std::memmove(numbersAt + length, numbersAt + oldLength, *size - (at + text.numbersEnd));
        std::memcpy(numbersAt, numbers, length);
        *size = *size - oldLength + length;
        // Example: "10,0,0,5,19,136" (15 bytes) rewritten to port 1024 on the same address becomes
        // "10,0,0,5,4,0" (12 bytes), so size and end both drop by 3.
        end = end - oldLength + length;
        rewrote = true;
        trace("A2AMODEL make string:%.*s\n", traceLength(data, *size, at), reinterpret_cast<const char*>(data + at));
        return end;
    }

    // The rest of a line that cannot be a text, from `at`: where its CR LF
    // ends it, or size when it goes on past the bytes.
    size_t passLine(const unsigned char* data, size_t size, size_t at)
    {
        size_t end = 0;
        // A LF at `at` ends the line when the previous chunk ended on CR, or when the CR is right
        // before it; lineEnd itself only looks from at+1.
        if (state.lastCr && data[at] == '\n')
            end = at + 1;
        else if (data[at] == '\n' && at > 0 && data[at - 1] == '\r')
            end = at + 1;
        else
            end = lineEnd(data, size, at);
        // No line end in these bytes: the line goes on into the next chunk, so its head is
        // extended and a final CR is remembered.
        if (end == 0) {
            noteHead(data + at, size - at);
            state.lastCr = data[size - 1] == '\r';
            return size;
        }
        noteHead(data + at, end - at);
        endLine();
        return end;
    }

    // Walks data from `at`: returns where the start of a line to be carried
    // begins (size when none). Rewriting may change size.
    size_t run(unsigned char* data, size_t* size, size_t at)
    {
        while (at < *size) {
            // The rest of a line already judged no text passes through unchanged.
            if (state.midLine) {
                at = passLine(data, *size, at);
                continue;
            }
            size_t end = lineEnd(data, *size, at);
            // The unfinished last line is carried, and its start returned, only if it may still
            // become a text; otherwise it is marked mid-line and passes.
            if (end == 0) {
                if (mayBecomeText(data + at, *size - at))
                    return at;
                startLine(data + at, *size - at);
                state.midLine = true;
                state.lastCr = data[*size - 1] == '\r';
                return *size;
            }
            at = takeLine(data, size, at, end);
        }
        return *size;
    }
};

FtpControlSession::FtpControlSession() = default;

void FtpControlSession::reset()
{
    // Clears both directions' line state and carried bytes, and the shared request count.
    client.state = LineState{};
    client.lineLength = 0;
    server.state = LineState{};
    server.lineLength = 0;
    passiveAsked = 0;
}

size_t FtpControlSession::carried(FtpSide from) const
{
    return direction(from).lineLength;
}

size_t FtpControlSession::takeCarried(FtpSide from, unsigned char* out, size_t outSize)
{
    Direction& d = direction(from);
    // Copies the smaller of the carried length and outSize.
    size_t length = std::min(d.lineLength, outSize);
    std::memcpy(out, d.line, length);
    if (d.lineLength > 0) {
        // What was carried goes on as the start of a line that is no text.
        d.state.midLine = true;
        d.state.lastCr = d.line[d.lineLength - 1] == '\r';
    }
    d.lineLength = 0;
    return length;
}

void FtpControlSession::observe(FtpSide from, const unsigned char* data, size_t size, FtpPortListener& listener)
{
    Direction& d = direction(from);
    // No rewriting is set on this walk, so it reports ports to the listener and leaves the bytes
    // unchanged.
    Walk walk{from, d.state, passiveAsked};
    walk.listener = &listener;
    // The walk only reads the bytes; the line that was carried is completed in its own buffer.
    unsigned char* bytes = const_cast<unsigned char*>(data);
    size_t at = 0;
    if (d.lineLength > 0 && size > 0) {
        size_t end = 0;
        // A carried line ending in CR, with a chunk that starts with LF, is complete at byte 1.
        if (d.line[d.lineLength - 1] == '\r' && data[0] == '\n')
            end = 1;
        else
            end = lineEnd(data, size, 0);
        if (end == 0) {
            // Still unfinished and under the limit: appended, and kept carried while it may become
            // a text.
            if (d.lineLength + size < FTP_LINE_LIMIT) {
                std::memcpy(d.line + d.lineLength, data, size);
                d.lineLength += size;
                if (walk.mayBecomeText(d.line, d.lineLength))
                    return;
                walk.startLine(d.line, d.lineLength);
                d.state.midLine = true;
                d.state.lastCr = data[size - 1] == '\r';
                d.lineLength = 0;
                return;
            }
            // Too long to keep carrying: dropped as no text, with its head noted for line
            // bookkeeping.
            walk.startLine(d.line, d.lineLength);
            walk.noteHead(data, size);
            d.state.midLine = true;
            d.state.lastCr = data[size - 1] == '\r';
            d.lineLength = 0;
            return;
        }
        // The completed line is assembled and classified in d.line, so data is never written.
        if (d.lineLength + end <= FTP_LINE_LIMIT) {
            std::memcpy(d.line + d.lineLength, data, end);
            size_t length = d.lineLength + end;
            walk.takeLine(d.line, &length, 0, length);
        } else {
            // A completed line over the limit only updates the line bookkeeping.
            walk.startLine(d.line, d.lineLength);
            walk.endLine();
        }
        d.lineLength = 0;
        // The walk resumes right after the completed line's end in data.
        at = end;
    }
    size_t tail = walk.run(bytes, &size, at);
    // A new unfinished line that may become a text is carried to the next chunk.
    if (tail < size) {
        d.lineLength = size - tail;
        std::memcpy(d.line, data + tail, d.lineLength);
    }
}

size_t FtpControlSession::rewrite(FtpSide from, unsigned char* data, size_t size, size_t capacity,
                                  FtpDataLinkOpener& opener)
{
    Direction& d = direction(from);
    if (d.lineLength > 0) {
        // The carried bytes are dropped and the chunk is walked without rewriting. The return
        // value is where the bytes to carry begin, so only the bytes before it go out now.
        if (size + d.lineLength > capacity) {
            // No room was given for what is carried: it is lost, and the rest of its line is no text.
            trace("A2AMODEL: no room for %zu carried bytes\n", d.lineLength);
            Walk walk{from, d.state, passiveAsked};
            walk.startLine(d.line, d.lineLength);
            d.state.midLine = true;
            d.state.lastCr = d.line[d.lineLength - 1] == '\r';
            d.lineLength = 0;
            size_t tail = walk.run(data, &size, 0);
            if (tail < size) {
                d.lineLength = size - tail;
                std::memcpy(d.line, data + tail, d.lineLength);
            }
            return tail;
        }
        // The carried bytes move in front of the chunk so their line is whole; the check above
        // guarantees the room.
        std::memmove(data + d.lineLength, data, size);
        std::memcpy(data, d.line, d.lineLength);
        size += d.lineLength;
        d.lineLength = 0;
    }
    // A first walk on a copy finds the last text: one data link for all of them.
    LineState probeState = d.state;
    int probeAsked = passiveAsked;
    Walk probe{from, probeState, probeAsked};
    size_t probeSize = size;
    probe.run(data, &probeSize, 0);

    Walk walk{from, d.state, passiveAsked};
    if (probe.texts > 0) {
        trace("A2AMODEL:find %s port=%d\n", kKindTexts[probe.last.kind].name, probe.last.port);
        walk.rewriting = true;
        walk.capacity = capacity;
        // One port from the opener serves every text in the chunk. A negative port leaves every
        // text unchanged, because replace checks it.
        walk.port = opener.openDataLink(probe.last.kind, probe.last.port);
        if (walk.port >= 0 && walk.port <= 65535)
            walk.address = opener.ownAddress();
    }
    size_t tail = walk.run(data, &size, 0);
    // Reported once, with the last text's kind, its original port and the new one.
    if (walk.rewrote)
        opener.textRewritten(FtpRewrittenText{probe.last.kind, probe.last.port, walk.port});
    // The bytes from tail on are carried; the return value tells the caller how many bytes to send
    // now.
    if (tail < size) {
        d.lineLength = size - tail;
        std::memcpy(d.line, data + tail, d.lineLength);
    }
    return tail;
}
