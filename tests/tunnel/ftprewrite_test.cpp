// Finding the data port in FTP texts and building the rewritten texts.
#include "tunnel/ftprewrite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Wraps findFtpDataText for std::string input. The bytes are reinterpreted as unsigned char and
// the length comes from size(), not from a terminator, so an embedded NUL is searched like any
// other byte. `from` is the byte offset where the search begins.
FtpDataText find(const std::string& text, size_t from = 0)
{
    return findFtpDataText(reinterpret_cast<const unsigned char*>(text.data()), text.size(), from);
}

// One table row: the text, the kind it should yield, and the port. The port is only checked when
// the kind is not FTP_TEXT_NONE, so the 0 in the refused rows is never compared.
struct FindCase {
    const char* text;
    FtpTextKind kind;
    long long port;
};

// Readable test names: the text with everything but letters and digits as "_".
void PrintTo(const FindCase& c, std::ostream* out)
{
    // The cast to unsigned char before std::isalnum is needed because a negative char argument is
    // undefined behaviour. The 48-character cap keeps long texts from flooding the output, and an
    // empty text prints as "empty" rather than nothing.
    std::string name;
    for (const char* p = c.text; *p != '\0' && name.size() < 48; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    *out << (name.empty() ? std::string("empty") : name);
}

// Plain value-parameterized fixture with no state of its own; each row of the table below becomes
// one test.
class FindFtpDataText : public testing::TestWithParam<FindCase> {};

// Only kind and port are checked here; the offsets findFtpDataText also returns are covered by
// FindFtpDataTextPlace further down.
TEST_P(FindFtpDataText, ReadsTheSixNumbers)
{
    const FindCase& c = GetParam();
    FtpDataText found = find(c.text);
    EXPECT_EQ(found.kind, c.kind) << c.text;
    if (c.kind != FTP_TEXT_NONE) {
        EXPECT_EQ(found.port, c.port) << c.text;
    }
}

// The port is the fifth number times 256 plus the sixth. For example, (192,168,0,10,4,1) gives
// 4*256+1 = 1025, 7,208 gives 7*256+208 = 2000, and 255,255 gives 65535. For 229 and EPRT texts
// the port is the decimal number between the delimiters, and it must lie in 1 to 65535. Each
// number has at most three digits, so "001" passes but "0004" does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, FindFtpDataText,
    testing::Values(
        // The passive example: mixed case, closing parenthesis and full stop.
        FindCase{"227 Entering Passive Mode (192,168,0,10,4,1).\r\n", FTP_TEXT_PASSIVE, 1025},
        FindCase{"227 ENTERING PASSIVE MODE (1,2,3,4,5,6)\r\n", FTP_TEXT_PASSIVE, 5 * 256 + 6},
        FindCase{"227 entering passive mode (127,0,0,1,200,15)", FTP_TEXT_PASSIVE, 200 * 256 + 15},
        // Blanks around the commas are skipped.
        FindCase{"227 Entering Passive Mode (10, 0, 0, 2, 7, 208)\r\n", FTP_TEXT_PASSIVE, 2000},
        FindCase{"227 Entering Passive Mode ( 10 ,0,0,2,7,208 )\r\n", FTP_TEXT_PASSIVE, 2000},
        // The PORT example.
        FindCase{"PORT 10,0,0,2,7,208\r\n", FTP_TEXT_PORT, 2000},
        FindCase{"port 127,0,0,1,4,1\r\n", FTP_TEXT_PORT, 1025},
        FindCase{"PORT 0,0,0,0,255,255\n", FTP_TEXT_PORT, 65535},
        FindCase{"PORT 001,002,003,004,004,001\r\n", FTP_TEXT_PORT, 1025},
        // On a later line.
        FindCase{"200 ok\r\n227 Entering Passive Mode (1,2,3,4,5,6)\r\n", FTP_TEXT_PASSIVE, 5 * 256 + 6},
        FindCase{"NOOP\nPORT 1,2,3,4,5,6\n", FTP_TEXT_PORT, 5 * 256 + 6},
        // Numbers outside 0 to 255, signs, more than three digits, no number: no text.
        FindCase{"227 Entering Passive Mode (1,2,3,4,256,0)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,-1,0\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,4,-1\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,+4,1\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,3,300\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,0004,1\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,x,9\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 1,2,3,4,4x,9\r\n", FTP_TEXT_NONE, 0},
        // Fewer than six numbers, or the sixth not ended as its text requires.
        FindCase{"227 Entering Passive Mode (1,2,3,4,5)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"227 Entering Passive Mode (1,2,3,4,5,)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"227 Entering Passive Mode (1,2,3,4,5,6", FTP_TEXT_NONE, 0},
        FindCase{"227 Entering Passive Mode (1,2,3,4,5,6,7)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"227 Entering Passive Mode (", FTP_TEXT_NONE, 0},
        FindCase{"227 Entering Passive Mode (1", FTP_TEXT_NONE, 0},
        FindCase{"PORT 10,0,0,2\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT 10,0,0,2,7,20", FTP_TEXT_NONE, 0},
        FindCase{"PORT 10,0,0,2,7,208,9\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORT ", FTP_TEXT_NONE, 0},
        // Neither prefix where a line starts.
        FindCase{"227 Entering Passive", FTP_TEXT_NONE, 0},
        FindCase{" 227 Entering Passive Mode (1,2,3,4,5,6)", FTP_TEXT_NONE, 0},
        FindCase{"200 PORT 1,2,3,4,5,6\r\n", FTP_TEXT_NONE, 0},
        FindCase{"200 ok\r227 Entering Passive Mode (1,2,3,4,5,6)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"226 Transfer complete.\r\n", FTP_TEXT_NONE, 0},
        FindCase{"PORTX 1,2,3,4,5,6\r\n", FTP_TEXT_NONE, 0},
        FindCase{"", FTP_TEXT_NONE, 0},
        // Extended passive: the port between the delimiters, whatever the text before "(".
        FindCase{"229 Entering Extended Passive Mode (|||6446|)\r\n", FTP_TEXT_EXTENDED_PASSIVE, 6446},
        FindCase{"229 Entering extended passive mode (|||65535|).\r\n", FTP_TEXT_EXTENDED_PASSIVE, 65535},
        FindCase{"229 EPSV ok (!!!1!)\r\n", FTP_TEXT_EXTENDED_PASSIVE, 1},
        FindCase{"150 ok\r\n229 (|||2000|)\r\n", FTP_TEXT_EXTENDED_PASSIVE, 2000},
        FindCase{"229 Entering Extended Passive Mode (|||0|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|||65536|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|||000021|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (||6446|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|!|6446|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|||6446!)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|||6446|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (111644611)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode\r\n(|||6446|)\r\n", FTP_TEXT_NONE, 0},
        FindCase{"229 Entering Extended Passive Mode (|||6", FTP_TEXT_NONE, 0},
        FindCase{"2290 (|||6446|)\r\n", FTP_TEXT_NONE, 0},
        // EPRT of IPv4; IPv6 and unsound texts are left alone.
        FindCase{"EPRT |1|132.235.1.2|6275|\r\n", FTP_TEXT_EXTENDED_PORT, 6275},
        FindCase{"eprt !1!127.0.0.1!40001!\r\n", FTP_TEXT_EXTENDED_PORT, 40001},
        FindCase{"EPRT |1|0.0.0.0|1|", FTP_TEXT_EXTENDED_PORT, 1},
        FindCase{"EPRT |2|1080::8:800:200C:417A|5282|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.256|6275|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1|6275|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.2.3|6275|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.2|0|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.2|70000|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.2|6275!\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1|132.235.1.2|6275", FTP_TEXT_NONE, 0},
        FindCase{"EPRT 1|1|132.235.1.2|6275|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"EPRT |1!132.235.1.2|6275|\r\n", FTP_TEXT_NONE, 0},
        FindCase{"200 EPRT |1|132.235.1.2|6275|\r\n", FTP_TEXT_NONE, 0}));

// Two PORT lines separated by other lines show that one search returns only the first match. It
// also returns where that line starts and where its six numbers begin and end.
TEST(FindFtpDataTextPlace, GivesWhereTheLineAndItsNumbersStand)
{
    // "200 ok\r\n" is 8 bytes, so the first PORT line starts at offset 8. The two blanks after
    // "PORT" are skipped, so numbersStart points at the "10".
    const std::string payload = "200 ok\r\nPORT  10,0,0,2,7,208\r\nNOOP\r\nport 1,2,3,4,0,21\r\n";
    FtpDataText first = find(payload);
    ASSERT_EQ(first.kind, FTP_TEXT_PORT);
    EXPECT_EQ(first.lineStart, 8u);
    EXPECT_EQ(payload.substr(first.numbersStart, first.numbersEnd - first.numbersStart), "10,0,0,2,7,208");
    EXPECT_EQ(first.port, 2000);
    // Looking on from behind it finds the next one, and then none.
    FtpDataText second = find(payload, first.numbersEnd);
    ASSERT_EQ(second.kind, FTP_TEXT_PORT);
    EXPECT_EQ(payload.substr(second.lineStart, 4), "port");
    EXPECT_EQ(second.port, 21);
    EXPECT_EQ(find(payload, second.numbersEnd).kind, FTP_TEXT_NONE);
    // A start inside a line looks from the next line on.
    EXPECT_EQ(find(payload, 1).lineStart, 8u);
    // A start at or beyond the end yields no text; it does not fail, even 5 bytes past the end.
    EXPECT_EQ(find(payload, payload.size()).kind, FTP_TEXT_NONE);
    EXPECT_EQ(find(payload, payload.size() + 5).kind, FTP_TEXT_NONE);
}

// The reply is cut at every position from 1 to size-1. Each half is searched on its own, as if it
// had arrived in its own packet.
TEST(FindFtpDataTextSplit, AReplySplitOverTwoPacketsIsATextOnlyWhenWhole)
{
    const std::string reply = "227 Entering Passive Mode (192,168,0,10,4,1).\r\n";
    // `closing` is the index of ')'. A passive text is complete once that byte is present; the
    // full stop and CRLF behind it are not required.
    const size_t closing = reply.find(')');
    for (size_t cut = 1; cut < reply.size(); ++cut) {
        std::string first = reply.substr(0, cut);
        std::string second = reply.substr(cut);
        // The first part counts only once it holds the closing parenthesis.
        EXPECT_EQ(find(first).kind, cut > closing ? FTP_TEXT_PASSIVE : FTP_TEXT_NONE) << cut;
        // The second part never starts with "227" or "PORT" at a line start, so it never counts as
        // a text, whatever the cut.
        EXPECT_EQ(find(second).kind, FTP_TEXT_NONE) << cut;
    }
}

// Checks that the search honours the byte count it is given and refuses numbers it cannot read
// fully.
TEST(FindFtpDataTextBounds, LooksOnlyAtTheGivenBytes)
{
    // With size-1 the search sees everything except the final ')', so the sixth number is not
    // properly closed.
    const std::string reply = "227 Entering Passive Mode (192,168,0,10,4,1)";
    // Only the first `size` bytes count: the closing parenthesis is cut off.
    EXPECT_EQ(findFtpDataText(reinterpret_cast<const unsigned char*>(reply.data()), reply.size() - 1, 0).kind,
              FTP_TEXT_NONE);
    std::string withNul = "PORT 1,2,3,4";
    withNul.push_back('\0');
    withNul += ",5,6\r\n";
    // The NUL byte stands right after the fourth number, where a comma is required. The text is
    // refused even though ",5,6" follows.
    EXPECT_EQ(find(withNul).kind, FTP_TEXT_NONE);
    // Long numbers are refused, not cut into a port.
    std::string longNumber = "PORT 1,2,3,4," + std::string(5000, '9') + ",7\r\n";
    // 5000 nines exceed the three-digit limit, so the text is rejected outright rather than read
    // as some shorter number.
    EXPECT_EQ(find(longNumber).kind, FTP_TEXT_NONE);
    std::string zeros = "PORT 1,2,3,4," + std::string(1000, '0') + "4,1\r\n";
    // Leading zeros count toward the three-digit limit too. 1000 zeros followed by a 4 is refused,
    // while "004" alone would pass.
    EXPECT_EQ(find(zeros).kind, FTP_TEXT_NONE);
}

// Packs the first octet into the lowest byte. formatFtpHostPort writes that lowest byte first, as
// the "10,0,0,5" output below shows.
uint32_t address(int a, int b, int c, int d)
{
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

// Covers byte order, the extreme values, and a buffer too small for the output.
TEST(FormatFtpHostPort, AddressFirstOctetFirstThenThePortBytes)
{
    char out[32];
    // 50000 = 195*256+80, so the port bytes are 195 and 80. The return value 15 is the length of
    // "10,0,0,5,195,80".
    EXPECT_EQ(formatFtpHostPort(address(10, 0, 0, 5), 50000, out, sizeof out), 15u);
    EXPECT_EQ(std::string(out), "10,0,0,5,195,80");
    formatFtpHostPort(address(255, 255, 255, 255), 65535, out, sizeof out);
    EXPECT_EQ(std::string(out), "255,255,255,255,255,255");
    formatFtpHostPort(0, 1, out, sizeof out);
    EXPECT_EQ(std::string(out), "0,0,0,0,0,1");
    char small[10];
    // Ten bytes cannot hold the 15 characters plus a terminator, so the function reports 0
    // written.
    EXPECT_EQ(formatFtpHostPort(address(10, 0, 0, 5), 50000, small, sizeof small), 0u);
}

// Answers openDataLink with a fixed port (-2: the port given) and records the calls.
class RecordingOpener final : public FtpDataLinkOpener {
public:
    // `answer` is returned from every openDataLink call. -2 echoes the requested port back, which
    // leaves the text unchanged (SamePort). -1 means failure (OpenFails).
    explicit RecordingOpener(int answer) : result(answer) {}
    // Records the kind as its integer value next to the requested port. For example, a PORT text
    // asking for 2000 is recorded as "2:2000".
    int openDataLink(FtpTextKind kind, int port) override
    {
        opened.push_back(std::to_string(kind) + ":" + std::to_string(port));
        return result == -2 ? port : result;
    }
    // Every rewritten text carries this address, which is why expected outputs read 10,0,0,5 or
    // 10.0.0.5.
    uint32_t ownAddress() override { return address(10, 0, 0, 5); }
    // Only called for texts actually replaced. The SamePort, OpenFails and NoRoom rows expect this
    // list to be empty while `opened` still has an entry.
    void textRewritten(const FtpRewrittenText& text) override
    {
        rewritten.push_back(std::to_string(text.kind) + ":" + std::to_string(text.announced) + "/" +
                            std::to_string(text.written));
    }
    int result;
    std::vector<std::string> opened;
    std::vector<std::string> rewritten;
};

// Collects what FtpControlSession::observe announces, as "kind:port" strings.
class RecordingListener final : public FtpPortListener {
public:
    void portAnnounced(FtpTextKind kind, int port) override
    {
        announced.push_back(std::to_string(kind) + ":" + std::to_string(port));
    }
    std::vector<std::string> announced;
};

// The returned pointer borrows the string's storage, so the string must outlive its use.
const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The client asks for `count` passive-mode replies.
void askPassive(FtpControlSession& session, int count)
{
    // The PASV/EPSV commands alternate, and the second one is lowercase, so both spellings and
    // either case count as a question. Each command allows one server answer to be treated as a
    // data text.
    RecordingListener listener;
    for (int i = 0; i < count; ++i) {
        const std::string command = i % 2 == 0 ? "PASV\r\n" : "epsv\r\n";
        session.observe(FtpSide::Client, bytes(command), command.size(), listener);
    }
    // Client commands that ask for passive mode must not announce anything themselves.
    EXPECT_TRUE(listener.announced.empty());
}

// `answer` and `room` drive the opener and the space limit. `passiveAsked` defaults to 4, so
// server replies in most rows count as answers to earlier questions.
struct RewriteCase {
    const char* name;
    FtpSide from;
    std::string payload;
    int answer;             // what openDataLink answers
    size_t room;            // capacity beyond the payload's size
    std::string expected;   // what goes on now
    std::vector<std::string> opened;      // "kind:port"
    std::vector<std::string> rewritten;   // "kind:announced/written"
    int passiveAsked = 4;   // PASV/EPSV the client sent before
};

void PrintTo(const RewriteCase& c, std::ostream* out)
{
    *out << c.name;
}

class RewriteFtpTexts : public testing::TestWithParam<RewriteCase> {};

// Checks that rewrite replaces only the numbers of complete lines and copies every other byte
// through unchanged.
TEST_P(RewriteFtpTexts, ReplacesTheNumbersOfWholeLinesAndKeepsEveryOtherByte)
{
    const RewriteCase& c = GetParam();
    FtpControlSession session;
    askPassive(session, c.passiveAsked);
    std::vector<unsigned char> buffer(c.payload.begin(), c.payload.end());
    // The slack is filled with '#', so every row starts from the same buffer contents. The
    // capacity passed to rewrite is payload size plus `room`.
    buffer.resize(c.payload.size() + c.room, '#');
    RecordingOpener opener(c.answer);
    // The return value is the number of bytes to send now. It can be smaller than the payload when
    // an unfinished line that may still become a text is held back (StartOfATextWaits).
    size_t size = session.rewrite(c.from, buffer.data(), c.payload.size(), c.payload.size() + c.room, opener);
    ASSERT_LE(size, buffer.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(size)), c.expected);
    // Nothing is written beyond the capacity.
    EXPECT_EQ(buffer.size(), c.payload.size() + c.room);
    EXPECT_EQ(opener.opened, c.opened);
    EXPECT_EQ(opener.rewritten, c.rewritten);
}

// kPort asks for 7*256+208 = 2000, and kPassive announces 4*256+1 = 1025.
const std::string kPort = "PORT 192,168,1,20,7,208\r\n";
const std::string kPassive = "227 Entering Passive Mode (192,168,0,10,4,1).\r\n";
constexpr FtpSide C = FtpSide::Client;
constexpr FtpSide S = FtpSide::Server;

// Worked sizes: "1,2,3,4,0,21" (12 bytes) becomes "10,0,0,5,195,80" (15 bytes), so the text grows
// by 3. That is why ExactRoom with room 3 is rewritten while NoRoom with room 2 is left as it
// came. Shrinks needs no room. In TwoPorts only the last text opens a link ("2:22"), yet both
// lines are rewritten to 50000. OneAskedTwoAnswered rewrites only the first 229, because a single
// question was asked.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RewriteFtpTexts,
    testing::Values(
        RewriteCase{"Port", C, kPort, 50000, 64, "PORT 10,0,0,5,195,80\r\n", {"2:2000"}, {"2:2000/50000"}},
        RewriteCase{"PortThenCommands", C, kPort + "NOOP\r\nLIST\r\n", 50000, 64,
                    "PORT 10,0,0,5,195,80\r\nNOOP\r\nLIST\r\n", {"2:2000"}, {"2:2000/50000"}},
        // The prefix, the closing parenthesis and the full stop stay as they came.
        RewriteCase{"PassiveThenALine", S, kPassive + "150 ok\r\n", 50000, 64,
                    "227 Entering Passive Mode (10,0,0,5,195,80).\r\n150 ok\r\n", {"1:1025"}, {"1:1025/50000"}},
        RewriteCase{"PassiveAfterAReply", S, "200 ok\r\n" + kPassive, 50000, 64,
                    "200 ok\r\n227 Entering Passive Mode (10,0,0,5,195,80).\r\n", {"1:1025"}, {"1:1025/50000"}},
        // A text that grows and one that shrinks, each with the bytes behind it.
        RewriteCase{"Grows", C, "PORT 1,2,3,4,0,21\r\nNOOP\r\n", 50000, 64, "PORT 10,0,0,5,195,80\r\nNOOP\r\n",
                    {"2:21"}, {"2:21/50000"}},
        RewriteCase{"Shrinks", C, "PORT 192,168,100,200,195,80\r\nNOOP\r\n", 21, 0, "PORT 10,0,0,5,0,21\r\nNOOP\r\n",
                    {"2:50000"}, {"2:50000/21"}},
        // Several texts: one data link, for the last; each text names it.
        RewriteCase{"TwoPorts", C, "PORT 1,2,3,4,0,21\r\nPORT 1,2,3,4,0,22\r\n", 50000, 64,
                    "PORT 10,0,0,5,195,80\r\nPORT 10,0,0,5,195,80\r\n", {"2:22"}, {"2:22/50000"}},
        // Left alone: the opener keeps the port or fails, or the text would not fit.
        RewriteCase{"SamePort", C, kPort, -2, 64, kPort, {"2:2000"}, {}},
        RewriteCase{"OpenFails", C, kPort, -1, 64, kPort, {"2:2000"}, {}},
        RewriteCase{"NoRoom", C, "PORT 1,2,3,4,0,21\r\nNOOP\r\n", 50000, 2, "PORT 1,2,3,4,0,21\r\nNOOP\r\n", {"2:21"},
                    {}},
        RewriteCase{"ExactRoom", C, "PORT 1,2,3,4,0,21\r\n", 50000, 3, "PORT 10,0,0,5,195,80\r\n", {"2:21"},
                    {"2:21/50000"}},
        // No sound text: nothing opened.
        RewriteCase{"NumbersOutOfRange", C, "PORT 1,2,3,4,4,-1\r\nPORT 1,2,3,4,3,300\r\n", 50000, 64,
                    "PORT 1,2,3,4,4,-1\r\nPORT 1,2,3,4,3,300\r\n", {}, {}},
        RewriteCase{"Empty", C, "", 50000, 64, "", {}, {}},
        // Extended texts: only the port (229) or the address and port (EPRT) change.
        RewriteCase{"ExtendedPassive", S, "229 Entering Extended Passive Mode (|||6446|)\r\n", 50000, 64,
                    "229 Entering Extended Passive Mode (|||50000|)\r\n", {"3:6446"}, {"3:6446/50000"}},
        RewriteCase{"ExtendedPassiveShrinks", S, "229 ok (!!!65000!).\r\n150 go\r\n", 21, 0,
                    "229 ok (!!!21!).\r\n150 go\r\n", {"3:65000"}, {"3:65000/21"}},
        RewriteCase{"Eprt", C, "EPRT |1|132.235.1.2|6275|\r\nRETR x\r\n", 50000, 64,
                    "EPRT |1|10.0.0.5|50000|\r\nRETR x\r\n", {"4:6275"}, {"4:6275/50000"}},
        RewriteCase{"EprtOtherDelimiter", C, "eprt #1#1.2.3.4#9#\r\n", 50000, 64, "eprt #1#10.0.0.5#50000#\r\n",
                    {"4:9"}, {"4:9/50000"}},
        RewriteCase{"EprtNoRoom", C, "EPRT |1|1.2.3.4|9|\r\n", 50000, 4, "EPRT |1|1.2.3.4|9|\r\n", {"4:9"}, {}},
        RewriteCase{"EprtOfIpv6", C, "EPRT |2|::1|5282|\r\n", 50000, 64, "EPRT |2|::1|5282|\r\n", {}, {}},
        RewriteCase{"ClientKinds", C, "PORT 1,2,3,4,0,21\r\nEPRT |1|1.2.3.4|22|\r\n", 50000, 64,
                    "PORT 10,0,0,5,195,80\r\nEPRT |1|10.0.0.5|50000|\r\n", {"4:22"}, {"4:22/50000"}},
        RewriteCase{"ServerKinds", S, kPassive + "229 (|||23|)\r\n", 50000, 64,
                    "227 Entering Passive Mode (10,0,0,5,195,80).\r\n229 (|||50000|)\r\n", {"3:23"},
                    {"3:23/50000"}},
        // Texts of the other program, inside other lines or replies, or never asked for, stay.
        RewriteCase{"ServerTextFromTheClient", C, kPassive + "229 (|||23|)\r\n", 50000, 64,
                    kPassive + "229 (|||23|)\r\n", {}, {}},
        RewriteCase{"ClientTextFromTheServer", S, kPort + "EPRT |1|1.2.3.4|22|\r\n", 50000, 64,
                    kPort + "EPRT |1|1.2.3.4|22|\r\n", {}, {}},
        RewriteCase{"TextBehindABareLineFeed", S,
                    "257 \"/d\n229 Entering Extended Passive Mode (|||22|)\" created.\r\n", 50000, 64,
                    "257 \"/d\n229 Entering Extended Passive Mode (|||22|)\" created.\r\n", {}, {}},
        RewriteCase{"CommandBehindABareLineFeed", C, "MKD d\nPORT 1,2,3,4,0,22\r\n", 50000, 64,
                    "MKD d\nPORT 1,2,3,4,0,22\r\n", {}, {}},
        RewriteCase{"InsideAMultiLineReply", S, "211-Status\r\n229 (|||22|)\r\n211 End\r\n", 50000, 64,
                    "211-Status\r\n229 (|||22|)\r\n211 End\r\n", {}, {}},
        RewriteCase{"AfterAMultiLineReply", S, "211-Status\r\n211-x\r\n211 End\r\n229 (|||23|)\r\n", 50000, 64,
                    "211-Status\r\n211-x\r\n211 End\r\n229 (|||50000|)\r\n", {"3:23"}, {"3:23/50000"}},
        RewriteCase{"NotAskedFor", S, kPassive, 50000, 64, kPassive, {}, {}, 0},
        RewriteCase{"OneAskedTwoAnswered", S, "229 (|||23|)\r\n229 (|||24|)\r\n", 50000, 64,
                    "229 (|||50000|)\r\n229 (|||24|)\r\n", {"3:23"}, {"3:23/50000"}, 1},
        RewriteCase{"LongerThanALine", C,
                    "PORT 1,2,3,4,0,21" + std::string(FTP_LINE_LIMIT, ' ') + "\r\n", 50000, 64,
                    "PORT 1,2,3,4,0,21" + std::string(FTP_LINE_LIMIT, ' ') + "\r\n", {}, {}},
        // The start of a line that may become a text waits for its end; any other goes on.
        RewriteCase{"StartOfATextWaits", C, "NOOP\r\nPORT 1,2,3,4,0", 50000, 64, "NOOP\r\n", {}, {}},
        RewriteCase{"StartOfAReplyWaits", S, "200 ok\r\n22", 50000, 64, "200 ok\r\n", {}, {}},
        RewriteCase{"StartOfAnotherLineGoesOn", C, "NOOP\r\nLIST /pub", 50000, 64, "NOOP\r\nLIST /pub", {}, {}}),
    [](const testing::TestParamInfo<RewriteCase>& param) { return std::string(param.param.name); });

// Rewrites `payload` cut into pieces at `cuts`; the bytes that went on, and the ports opened.
std::string rewrittenInPieces(FtpSide from, const std::string& payload, const std::vector<size_t>& cuts,
                              int passiveAsked, std::vector<std::string>* opened)
{
    // Each call builds a fresh session, so nothing carried from one case's pieces reaches another.
    FtpControlSession session;
    askPassive(session, passiveAsked);
    // Every open answers 50000, so the ports written do not depend on where the payload is cut.
    RecordingOpener opener(50000);
    std::string out;
    size_t at = 0;
    // The cuts must be ascending and within the payload. The payload size is appended as the last
    // end so the final piece is fed as well.
    std::vector<size_t> ends = cuts;
    ends.push_back(payload.size());
    for (size_t end : ends) {
        std::vector<unsigned char> buffer(payload.begin() + static_cast<long>(at),
                                          payload.begin() + static_cast<long>(end));
        size_t size = buffer.size();
        // The extra FTP_LINE_LIMIT + 256 bytes give room for a line carried from earlier pieces
        // plus any growth from rewriting.
        buffer.resize(size + FTP_LINE_LIMIT + 256);
        // The session keeps an unfinished line between calls. That is how a text split across
        // pieces can still be rewritten as a whole.
        size = session.rewrite(from, buffer.data(), size, buffer.size(), opener);
        out.append(reinterpret_cast<const char*>(buffer.data()), size);
        at = end;
    }
    std::vector<unsigned char> rest(FTP_LINE_LIMIT);
    // Flushes whatever the session still holds for this side after the last piece, so held bytes
    // are not lost from the comparison.
    size_t carried = session.takeCarried(from, rest.data(), rest.size());
    out.append(reinterpret_cast<const char*>(rest.data()), carried);
    // The caller's list receives the opener's rewritten records ("kind:announced/written"), not
    // its opened list.
    if (opened != nullptr)
        *opened = opener.rewritten;
    return out;
}

// Only a name, a side and a payload; the expected output is whatever the uncut payload produces.
struct SplitCase {
    const char* name;
    FtpSide from;
    std::string payload;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class RewriteSplit : public testing::TestWithParam<SplitCase> {};

// However the bytes are cut in two or three, what goes on is what goes on when they come whole.
TEST_P(RewriteSplit, GivesWhatTheWholeBytesGive)
{
    // The uncut run is the reference that every cut variant must reproduce.
    const SplitCase& c = GetParam();
    std::vector<std::string> wholeOpened;
    const std::string whole = rewrittenInPieces(c.from, c.payload, {}, 4, &wholeOpened);
    for (size_t a = 1; a < c.payload.size(); ++a) {
        // `b` steps by 7 from `a`, which keeps the number of three-piece runs manageable. When a
        // equals b there is a single cut.
        for (size_t b = a; b < c.payload.size(); b += 7) {
            std::vector<std::string> opened;
            std::vector<size_t> cuts = a == b ? std::vector<size_t>{a} : std::vector<size_t>{a, b};
            ASSERT_EQ(rewrittenInPieces(c.from, c.payload, cuts, 4, &opened), whole) << a << " " << b;
            // Only whether anything was rewritten is compared, not the records themselves.
            EXPECT_EQ(opened.empty(), wholeOpened.empty()) << a << " " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, RewriteSplit,
    testing::Values(SplitCase{"Passive", S, "200 ok\r\n" + kPassive + "150 go\r\n"},
                    SplitCase{"ExtendedPassive", S, "229 Entering Extended Passive Mode (|||6446|)\r\n"},
                    SplitCase{"MultiLine", S, "211-a\r\n229 (|||22|)\r\n211 b\r\n229 (|||23|)\r\n"},
                    SplitCase{"Port", C, "NOOP\r\n" + kPort + "RETR x\r\n"},
                    SplitCase{"Eprt", C, "EPRT |1|1.2.3.4|22|\r\nLIST\r\n"},
                    SplitCase{"BareLineFeed", S, "257 \"/d\n229 Entering Extended Passive Mode (|||22|)\" made\r\n"}),
    [](const testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

// The cut falls inside the sixth number: "195," ends the first piece and "81" starts the second.
TEST(RewriteSplit, APassiveReplyCutInsideItsAddressIsRewritten)
{
    const std::string reply = "227 Entering Passive Mode (127,0,0,2,195,";
    std::vector<std::string> opened;
    // 195*256+81 = 50001 is what gets announced. The text is rebuilt whole with the written port
    // 50000, so no part of the old numbers is left behind.
    EXPECT_EQ(rewrittenInPieces(S, reply + "81).\r\n", {reply.size()}, 1, &opened),
              "227 Entering Passive Mode (10,0,0,5,195,80).\r\n");
    EXPECT_EQ(opened, std::vector<std::string>{"1:50001/50000"});
}

// `pieces` are fed to observe in order; `announced` is the list the listener must end with.
struct ObserveCase {
    const char* name;
    FtpSide from;
    std::vector<std::string> pieces;   // "!PASV": the client asks between pieces
    std::vector<std::string> announced;
};

void PrintTo(const ObserveCase& c, std::ostream* out)
{
    *out << c.name;
}

class ObserveFtpTexts : public testing::TestWithParam<ObserveCase> {};

// The "!PASV" marker asks one passive question between pieces instead of being fed to observe.
TEST_P(ObserveFtpTexts, AnnouncesOnlyFromWholeLinesThatAnswerTheClient)
{
    const ObserveCase& c = GetParam();
    FtpControlSession session;
    RecordingListener listener;
    // Every piece goes to the same session, so a line can be completed across several pieces.
    for (const std::string& piece : c.pieces) {
        if (piece == "!PASV")
            askPassive(session, 1);
        else
            session.observe(c.from, bytes(piece), piece.size(), listener);
    }
    EXPECT_EQ(listener.announced, c.announced);
}

// PassiveAnswerInPieces even splits the CR from the LF and still announces 1025. ContinuationLine
// finds nothing inside a "211-" multi-line reply. WithoutItsLineEnd shows that an announcement
// waits for the line's end. PortInsideALongLine shows that a 20000-byte line of other text does
// not hide the PORT line after it. OverlongPort shows that a PORT line longer than FTP_LINE_LIMIT
// is never announced.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ObserveFtpTexts,
    testing::Values(
        ObserveCase{"PassiveAnswer", S, {"!PASV", kPassive}, {"1:1025"}},
        ObserveCase{"PassiveAnswerInPieces", S, {"!PASV", "227 Entering Pass", "ive Mode (192,168,0,10,4,1", ").\r", "\n"},
                    {"1:1025"}},
        ObserveCase{"NotAskedFor", S, {kPassive, "229 (|||22|)\r\n"}, {}},
        ObserveCase{"AskedOnceAnsweredOnce", S, {"!PASV", "229 (|||22|)\r\n229 (|||23|)\r\n"}, {"3:22"}},
        ObserveCase{"InsideAReply", S,
                    {"!PASV", "257 \"/d\n229 Entering Extended Passive Mode (|||2", "2|)\" created.\r\n"}, {}},
        ObserveCase{"ContinuationLine", S, {"!PASV", "211-x\r\n229 (|||22|)\r\n", "211 y\r\n"}, {}},
        ObserveCase{"WithoutItsLineEnd", S, {"!PASV", "229 (|||22|)"}, {}},
        ObserveCase{"LineEndInPieces", S, {"!PASV", "229 (|||22|)\r", "\n"}, {"3:22"}},
        ObserveCase{"PortCommand", C, {"PORT 1,2,3,4,0,21\r\n"}, {"2:21"}},
        ObserveCase{"PortCommandInPieces", C, {"NOOP\r\nPO", "RT 1,2,3,4,0,21", "\r\n"}, {"2:21"}},
        ObserveCase{"PortBehindABareLineFeed", C, {"MKD d\nPORT 1,2,3,4,0,21\r\n"}, {}},
        ObserveCase{"PortInsideALongLine", C, {"NOOP " + std::string(20000, 'x'), "\r\nPORT 1,2,3,4,0,21\r\n"},
                    {"2:21"}},
        ObserveCase{"OverlongPort", C, {"PORT 1,2,3,4,0,21", std::string(FTP_LINE_LIMIT, ' '), "\r\n"}, {}}),
    [](const testing::TestParamInfo<ObserveCase>& param) { return std::string(param.param.name); });

// reset drops both the pending passive question and the carried partial line. The "2|)\r\n" tail
// is then no text, and "229 (|||23|)" is not announced because no question is outstanding any
// more.
TEST(ObserveFtpTexts, ANewSessionForgetsWhatWasAskedAndCarried)
{
    FtpControlSession session;
    RecordingListener listener;
    askPassive(session, 1);
    const std::string start = "229 (|||2";
    session.observe(S, bytes(start), start.size(), listener);
    // Without this call, the carried "229 (|||2" would join "2|)" into a complete answer for port
    // 22.
    session.reset();
    const std::string rest = "2|)\r\n229 (|||23|)\r\n";
    session.observe(S, bytes(rest), rest.size(), listener);
    EXPECT_TRUE(listener.announced.empty());
}

} // namespace
