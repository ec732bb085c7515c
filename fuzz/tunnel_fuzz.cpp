// READ replies as Skype hands them to an application: each line of the input
// goes to QK_SKYPEAPPLICATION::replyAlterApplication, which offers it to the
// application's two streams (peer alice, ids 1 and 12). The first stream has a
// TCP manager that records what it is asked and sockets whose from-peer queues
// this harness drains as the relay threads would, checking what they would
// send: the payload bytes of the decoded packet; on the FTP channel's main
// link, packets of at most a queue slot. This side announces no data port of its own, so every
// data-link connect request is refused.
#include "foundation/que.h"
#include "fuzzdirectory.h"
#include "platform/trace.h"
#include "platform/winsock.h"
#include "relay/a2apacket.h"
#include "relay/sockettcp.h"
#include "relay/tcpmanager.h"
#include "skypelink/skypecom.h"
#include "support/fakeskype.h"
#include "support/testpropaty.h"
#include "tunnel/ftprewrite.h"
#include "tunnel/skypeapplication.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

// A broken promise: named on standard error, then the run stops as on a crash.
void failed(const char* what, int line)
{
    std::fprintf(stderr, "fuzz check failed (line %d): %s\n", line, what);
    std::abort();
}
#define check(condition) ((condition) ? (void)0 : failed(#condition, __LINE__))

constexpr uint32_t kSlotPayload = QUE_ENTRY_SIZE - A2A_HEADER_SIZE;

class RecordingManager final : public QK_TCPMANAGER {
public:
    RecordingManager() : QK_TCPMANAGER(80) {}
    void startServer() override {}
    void closeAll() override {}
    int notifyTcpConnectRequest(int, const char*, uint32_t) override
    {
        ++connectRequests;
        if (connectResult != 1)
            WSASetLastError(10061);
        return connectResult;
    }
    void notifyTcpConnectReply(int, int) override {}
    void notifyTcpDisconnect(int) override {}
    int createDataLink(int port) override
    {
        lastDataLinkPort = port;
        return answerFor(port);
    }
    int answerFor(int port) const
    {
        switch (dataLinkMode) {
        case 0:
            return port;
        case 1:
            return -1;
        case 2:
            return 50000;
        default:
            return (port + 1) & 0xffff;
        }
    }
    int notifyDataLinkConnectRequest(int, const char*, uint32_t) override
    {
        ++dataLinkRequests;
        if (dataLinkResult != 1)
            WSASetLastError(10061);
        return dataLinkResult;
    }
    void notifyDataLinkConnectReply(int, int) override {}
    void notifyDataLinkDisconnect(int) override {}
    // The sockets belong to the harness.
    void detach() { mainSocket = dataLinkSocket = nullptr; }

    int connectResult = 1;
    int dataLinkResult = 1;
    int dataLinkMode = 0;
    int lastDataLinkPort = -1;
    int connectRequests = 0;
    int dataLinkRequests = 0;
};

TestPropaty* settings = nullptr;
FakeSkype* skype = nullptr;
QK_SKYPEAPPLICATION* application = nullptr;
QK_SOCKETTCP* mainSocket = nullptr;
QK_SOCKETTCP* dataSocket = nullptr;

void deleteStreams()
{
    for (QK_SKYPESTREAM*& s : application->streams) {
        if (s == nullptr)
            continue;
        if (auto* m = dynamic_cast<RecordingManager*>(s->tcpManager))
            m->detach();
        delete s;
        s = nullptr;
    }
    application->streams.clear();
}

// The hub's part on a lost link: every stream goes.
class LostLink final : public QK_SKYPECOMUSER {
public:
    LostLink() = default;
    LostLink(const LostLink&) = delete;
    LostLink& operator=(const LostLink&) = delete;
    virtual ~LostLink() = default;
    void notifyConnectStatsuChange(int status) override
    {
        if (status == 0)
            deleteStreams();
    }
};
LostLink lostLink;

QK_SKYPESTREAM* makeStream(int id, RecordingManager* manager)
{
    auto* s = new QK_SKYPESTREAM;
    std::strcpy(s->user, "alice");
    s->streamId = id;
    std::strcpy(s->appName, application->name);
    std::strcpy(s->forwardHost, "127.0.0.1");
    s->forwardPort = 8080;
    s->localPort = 21;
    s->tcpManager = manager;
    return s;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// The packet a READ reply for alice:1 carries, as the stream's cleared buffer
// holds it after decoding; empty when the line is not such a reply.
std::vector<unsigned char> expectedPacket(std::string_view line)
{
    // "READ", any one character, then the stream's tag.
    static const std::string_view tag = "alice:1 ";
    std::vector<unsigned char> packet;
    if (line.size() < 5 + tag.size() || line.substr(0, 4) != "READ" || line[4] == '\0' ||
        line.substr(5, tag.size()) != tag)
        return packet;
    std::string_view hex = line.substr(5 + tag.size());
    hex = hex.substr(0, std::min(hex.size(), hex.find('\0')));
    if (hex.size() % 2 != 0 || hex.size() / 2 > STREAM_BUFFER_SIZE)
        return packet;
    packet.assign(STREAM_BUFFER_SIZE, 0);
    for (size_t k = 0; k < hex.size() / 2; ++k)
        packet[k] = static_cast<unsigned char>(16 * hexValue(hex[2 * k]) + hexValue(hex[2 * k + 1]));
    return packet;
}

// Marks the slots that the next packets take (a grown FTP text takes up to
// seven, then perhaps a disconnect),
// so that bytes a packet did not bring show up.
void markSlots(QK_SOCKETTCP* s)
{
    if (s == nullptr)
        return;
    for (int i = 0; i < 8; ++i)
        std::memset(s->fromPeer->slots[(s->fromPeer->writeIndex + i) % QUE_SLOT_COUNT].data, 0xA5,
                    QUE_ENTRY_SIZE);
}

// Takes every waiting entry as a relay thread does and checks what it would
// send: the data payloads together are the expected bytes (only a prefix of
// them when the stream ended the connection because the queue was full).
void drain(QK_SOCKETTCP* s, const std::vector<unsigned char>& sent, bool rewrites)
{
    if (s == nullptr)
        return;
    static QueEntry entry;
    std::vector<unsigned char> delivered;
    std::vector<size_t> pieces;
    bool endedByStream = false;
    A2aPacketHeader original{};
    if (!sent.empty())
        original = readA2aHeader(sent.data());
    while (s->fromPeer->deqEntry(entry.data) == 1) {
        A2aPacketHeader h = readA2aHeader(entry.data);
        if (h.kind != KIND_DATA && h.kind != KIND_DLINK_DATA) {
            if (!sent.empty() && original.kind != h.kind)
                endedByStream = true;
            else if (!sent.empty() && (original.kind == KIND_DATA || original.kind == KIND_DLINK_DATA))
                endedByStream = true;
            continue;
        }
        check(h.payloadSize <= kSlotPayload);
        check(!sent.empty() && h.kind == original.kind);
        check(!endedByStream);
        delivered.insert(delivered.end(), entry.data + A2A_HEADER_SIZE, entry.data + A2A_HEADER_SIZE + h.payloadSize);
        pieces.push_back(h.payloadSize);
    }
    if (pieces.empty())
        return;
    if (rewrites && original.kind == KIND_DATA) {
        // The FTP control connection's bytes go on by whole lines, each packet
        // at most a slot (what goes on is checked by the ftplines target).
        for (size_t piece : pieces)
            check(piece <= kSlotPayload);
        return;
    }
    std::vector<unsigned char> payload(sent.begin() + A2A_HEADER_SIZE,
                                       sent.begin() + A2A_HEADER_SIZE + original.payloadSize);
    const std::vector<unsigned char>& expected = payload;
    if (endedByStream)
        check(delivered.size() <= expected.size() &&
              std::equal(delivered.begin(), delivered.end(), expected.begin()));
    else
        check(delivered == expected);
    // One packet, or pieces of A2A_MAX_PAYLOAD bytes but the last when the
    // rewriting made the payload larger than that.
    if (expected.size() <= A2A_MAX_PAYLOAD || expected.size() <= original.payloadSize) {
        check(pieces.size() == 1);
    } else {
        for (size_t i = 0; i + 1 < pieces.size(); ++i)
            check(pieces[i] == A2A_MAX_PAYLOAD);
        check(pieces.back() <= A2A_MAX_PAYLOAD);
    }
}

void resetSocket(QK_SOCKETTCP* s, bool mainLink, int state)
{
    s->fromPeer->reset();
    s->toPeer->reset();
    s->isMainLink = mainLink ? 1 : 0;
    s->port = mainLink ? 21 : 20000;
    s->state = state;
    s->running = 0;
    s->takesFromPeer = state == SOCKET_STATE_CONNECTED ? 1 : 0; // a relay under way
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string desktop = makeFuzzDirectory("/tmp", "tunnel") + "/desktop";
    setenv("ZORVANE_DESKTOP", desktop.c_str(), 1);
    if (std::getenv("ZORVANE_FUZZ_TRACE") == nullptr)
        setTraceEnabled(false);
    static int argc = 1;
    static char name[] = "fuzz_tunnel";
    static char* argv[] = {name, nullptr};
    InitPlatform(argc, argv);
    settings = new TestPropaty;
    QK_SKYPECOM* link = QK_SKYPECOM::getInstance();
    link->addUser(&lostLink);
    link->startDiscovery(nullptr);
    skype = new FakeSkype;
    application = new QK_SKYPEAPPLICATION;
    mainSocket = new QK_SOCKETTCP;
    mainSocket->initSocket();
    dataSocket = new QK_SOCKETTCP;
    dataSocket->initSocket();
    return 0;
}

// First byte: bit 0 the FTP channel, bit 1 a main-link socket, bit 2 a data-link
// socket, bit 3 connects fail, bit 4 data-link connects fail, bits 5-6 what
// createDataLink answers (the port itself, -1, 50000, the next port), bit 7 a
// client application. Second byte: the sockets' states (low and high nibble,
// each modulo 3). Third byte: the command that Skype refuses (0: none). Then
// lines, each a reply behind "ALTER APPLICATION <name> ".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    const bool ftp = flags & 1;
    settings->appMode = (flags >> 7) & 1;
    application->index = ftp ? 0 : 1;
    std::strcpy(application->name, ftp ? settings->ftpApplicationName.c_str() : "ZorvaneForHttp000");
    const int mainState = (data[1] & 0x0f) % 3;
    const int dataState = (data[1] >> 4) % 3;

    // Where this side's FTP program reached the control connection; without
    // it the outward interface's address is announced.
    const bool reached = (data[1] & 0x0f) < 8;
    mainSocket->localAddress = reached ? inet_addr("10.1.2.3") : 0;
    QK_SKYPECOM* link = QK_SKYPECOM::getInstance();
    skype->commands.clear();
    skype->failedCommands.clear();
    skype->commandSenders.clear();
    skype->failNext = 0;
    int refuseAt = data[2];
    int seen = 0;
    skype->refuse = [&](const std::string&) { return ++seen == refuseAt; };
    skype->attach(link->ownWindow, 0);

    auto* manager = new RecordingManager;
    manager->connectResult = (flags & 8) ? 0 : 1;
    manager->dataLinkResult = (flags & 16) ? 0 : 1;
    manager->dataLinkMode = (flags >> 5) & 3;
    resetSocket(mainSocket, true, mainState);
    resetSocket(dataSocket, false, dataState);
    QK_SOCKETTCP* mainUsed = (flags & 2) ? mainSocket : nullptr;
    QK_SOCKETTCP* dataUsed = (flags & 4) ? dataSocket : nullptr;
    manager->mainSocket = mainUsed;
    manager->dataLinkSocket = dataUsed;
    application->streams.push_back(makeStream(1, manager));
    application->streams.push_back(makeStream(12, new RecordingManager));

    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    size_t at = 0;
    while (at <= rest.size() && !application->streams.empty()) {
        size_t end = rest.find('\n', at);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string line(rest.substr(at, end - at));
        at = end + 1;
        std::vector<unsigned char> sent = expectedPacket(line);
        markSlots(mainUsed);
        markSlots(dataUsed);
        application->replyAlterApplication(line.c_str());
        if (application->streams.empty())
            break; // the link was lost with the streams
        drain(mainUsed, sent, ftp && mainUsed == manager->mainSocket);
        drain(dataUsed, sent, false);
        // No data port announced by this side: no data link is connected for
        // the peer; a client application connects nowhere for it either.
        check(manager->dataLinkRequests == 0);
        check(settings->appMode == 0 || manager->connectRequests == 0);
        QK_SKYPESTREAM* first = application->streams[0];
        check(first != nullptr && first->streamId == 1);
    }
    for (const std::string& c : skype->commands)
        check(c.rfind("ALTER APPLICATION ", 0) == 0);
    skype->refuse = nullptr;
    deleteStreams();
    return 0;
}
