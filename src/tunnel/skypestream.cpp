#include "tunnel/skypestream.h"

#include "foundation/eventlog.h"
#include "foundation/propaty.h"
#include "foundation/que.h"
#include "foundation/textutil.h"
#include "platform/trace.h"
#include "platform/winsock.h"
#include "platform/winuser.h"
#include "relay/a2apacket.h"
#include "relay/sockettcp.h"
#include "relay/tcpmanager.h"
#include "relay/tcpmanagerforftp.h"
#include "skypelink/skypecom.h"
#include "tunnel/ftprewrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr size_t kHeaderSize = sizeof(A2aPacketHeader);
static_assert(kHeaderSize == 40, "an A2A header is 40 bytes");
constexpr int kQueueCapacity = QUE_SLOT_COUNT;

// The dequeued packet of a tick; only the user-interface thread ticks, and a
// tick never runs inside another one.
alignas(8) unsigned char tickBuffer[STREAM_TICK_BUFFER_SIZE];

// A header-only packet as the stream builds its own: cleared, 40, the marker.
void buildHeader(unsigned char* packet, int kind, int code, int port, int reply, int error, uint32_t connection,
                 uint16_t flags = 0)
{
    A2aPacketHeader header = makeA2aHeader();
    header.flowFlags = flags;
    header.connectionId = connection;
    header.port = static_cast<uint16_t>(port);
    header.kind = static_cast<uint16_t>(kind);
    header.code = static_cast<uint16_t>(code);
    header.repCode = static_cast<uint16_t>(reply);
    header.errorCode = static_cast<uint16_t>(error);
    writeA2aHeader(packet, header);
}

// The two lower-case hexadecimal digits of every byte value.
struct HexPairs {
    char pair[256][2] = {};
    constexpr HexPairs()
    {
        constexpr char digits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = digits[b >> 4];
            pair[b][1] = digits[b & 0x0f];
        }
    }
};
constexpr HexPairs kHexPairs;

bool isDataPacket(const unsigned char*, uint32_t size) { return size > kHeaderSize; }

bool isResetPacket(const unsigned char* entry, uint32_t size)
{
    return size >= kHeaderSize && isResetRequest(readA2aHeader(entry));
}

uint32_t connectionOf(const unsigned char* entry) { return readA2aHeader(entry).connectionId; }

// What a reset behind it ends unsent: data, and an end that is not itself a
// reset (a FIN must not reach the peer with the bytes before it dropped).
bool goesBeforeReset(const unsigned char* entry, uint32_t size)
{
    if (isDataPacket(entry, size))
        return true;
    if (size < kHeaderSize)
        return false;
    A2aPacketHeader header = readA2aHeader(entry);
    return isDisconnectRequest(header) && (header.flowFlags & A2A_FLOW_RESET) == 0;
}

void logLine(int kind, const char* format, const char* a, const char* b, int number)
{
    char line[512];
    std::snprintf(line, sizeof line, format, a, b, number);
    QK_EVENTLOG::getInstance()->writeLog(kind, line);
}

} // namespace

QK_SKYPESTREAM::AliveGuard::AliveGuard(QK_SKYPESTREAM* owner) : stream(owner), next(owner->guards), alive(true)
{
    owner->guards = this;
}

QK_SKYPESTREAM::AliveGuard::~AliveGuard()
{
    if (alive)
        stream->guards = next;
}

QK_SKYPESTREAM::QK_SKYPESTREAM()
    : tag{}, seen(0), forwardHost{}, forwardPort(0), packetBuffer(nullptr), packetBufferSize(0), sendSeq(0),
      recvSeq(0), localPort(0), user{}, streamId(0), appName{}, sendReady(1), peerMainState(0), peerMainFree(0),
      peerDataLinkState(0), peerDataLinkFree(0), tcpManager(nullptr), idleTicks(0), bytesSent(0),
      bytesReceived(0), peerFlow(0), dataSent{}, dataTaken{}, peerTaken{}, reportedFree{}, reportedTaken{},
      announcedPorts{-1, -1, -1, -1}, announcedNext(0), announcedSession(0), guards(nullptr), heldCount(0),
      heldSlotsUsed(0), readDeferred(0),
      smallCommand{}, smallHex{}, smallPacket{}
{
    packetBuffer = smallPacket;
    packetBufferSize = sizeof smallPacket;
    std::memcpy(tag, "QK_SKYPESTREAM", sizeof "QK_SKYPESTREAM");
}

QK_SKYPESTREAM::~QK_SKYPESTREAM()
{
    for (AliveGuard* guard = guards; guard != nullptr; guard = guard->next)
        guard->alive = false;
    guards = nullptr;
    delete tcpManager;
    tcpManager = nullptr;
}

QK_SKYPESTREAM::LargeBuffers& QK_SKYPESTREAM::large()
{
    if (!largeBuffers)
        largeBuffers = std::make_unique_for_overwrite<LargeBuffers>();   // each is written before it is read
    return *largeBuffers;
}

void QK_SKYPESTREAM::ensureTcpManager()
{
    if (tcpManager == nullptr) {
        if (isFtpApplication() == 1) {
            tcpManager = new QK_TCPMANAGERFORFTP();
            ftpControl = std::make_unique<FtpControlSession>();
        }
        else
            tcpManager = new QK_TCPMANAGER(localPort);
    }
    tcpManager->startServer();
}

int QK_SKYPESTREAM::isFtpApplication()
{
    const char* ftpName = thePropaty->getFtpApplicationName();
    return ftpName != nullptr && std::strcmp(appName, ftpName) == 0 ? 1 : 0;
}

int QK_SKYPESTREAM::sendStreamCommand(const char* command)
{
    AliveGuard guard(this);
    int result = QK_SKYPECOM::getInstance()->sendCommand(command);
    if (!guard.alive)
        return 0;
    return result != 0 ? 1 : 0;
}

int QK_SKYPESTREAM::requestDisconnect()
{
    std::snprintf(smallCommand, sizeof smallCommand, "ALTER APPLICATION %s DISCONNECT %s:%d", appName, user,
                  streamId);
    return sendStreamCommand(smallCommand);
}

int QK_SKYPESTREAM::sendPacket(unsigned char* packet, int length)
{
    if (length < static_cast<int>(kHeaderSize) || static_cast<uint32_t>(length) > QUE_ENTRY_SIZE) {
        trace("QK_SKYPESTREAM::sendPacket() bad length=%d, not sent\n", length);
        return 1;
    }
    A2aPacketHeader header = readA2aHeader(packet);
    if (tcpManager != nullptr) {
        QK_SOCKETTCP* mainSocket = linkSocket(Link::Main);
        if (mainSocket != nullptr) {
            header.mainLinkState = static_cast<uint16_t>(mainSocket->state);
            header.mainLinkFree = static_cast<uint16_t>(freeSlots(Link::Main));
            reportedFree[0] = header.mainLinkFree;
            reportedTaken[0] = dataTaken[0];
        }
        QK_SOCKETTCP* dataSocket = linkSocket(Link::Data);
        if (dataSocket != nullptr) {
            header.dataLinkState = static_cast<uint16_t>(dataSocket->state);
            header.dataLinkFree = static_cast<uint16_t>(freeSlots(Link::Data));
            reportedFree[1] = header.dataLinkFree;
            reportedTaken[1] = dataTaken[1];
        }
    }
    header.flowFlags = static_cast<uint16_t>(header.flowFlags | A2A_FLOW_CREDIT);
    header.mainLinkTaken = dataTaken[0];
    header.dataLinkTaken = dataTaken[1];
    if (header.kind == KIND_DATA)
        ++dataSent[0];
    else if (header.kind == KIND_DLINK_DATA)
        ++dataSent[1];
    header.sequence = sendSeq;
    ++sendSeq;
    bytesSent += header.payloadSize;
    writeA2aHeader(packet, header);

    char* hex = static_cast<size_t>(length) <= STREAM_SMALL_PACKET_SIZE ? smallHex : large().hex;
    char* out = hex;
    for (int i = 0; i < length; ++i, out += 2)
        std::memcpy(out, kHexPairs.pair[packet[i]], 2);
    *out = '\0';
    return sendWriteCommand(hex);
}

int QK_SKYPESTREAM::sendWriteCommand(const char* hexText)
{
    size_t length = std::strlen(hexText) + std::strlen(appName) + std::strlen(user) + 37;
    if (length > STREAM_MAX_WRITE_COMMAND)
        return 1;   // dropped without a trace; its sequence number is used up
    char* command = smallCommand;
    size_t commandSize = sizeof smallCommand;
    if (length + 12 > commandSize) {   // room for the stream id and the NUL
        command = large().command;
        commandSize = STREAM_BUFFER_SIZE;
    }
    std::snprintf(command, commandSize, "ALTER APPLICATION %s WRITE %s:%d %s", appName, user, streamId, hexText);
    if (sendStreamCommand(command) == 0)
        return 0;
    sendReady = 0;
    return 1;
}

int QK_SKYPESTREAM::sendControl(int kind, int code, int port, int reply, int error, uint32_t connection,
                                uint16_t flags)
{
    alignas(8) unsigned char packet[kHeaderSize];
    buildHeader(packet, kind, code, port, reply, error, connection, flags);
    return sendPacket(packet, static_cast<int>(kHeaderSize));
}

int QK_SKYPESTREAM::sendKeepAlive()
{
    return sendControl(KIND_NULL, 0, 0, 0, 0, 0);
}

int QK_SKYPESTREAM::replyConnect(int port, int reply, int error, uint32_t connection)
{
    return sendControl(KIND_CONTROL, CONNECT_REPLY, port, reply, error, connection);
}

int QK_SKYPESTREAM::replyDataLinkConnect(int port, int reply, int error, uint32_t connection)
{
    return sendControl(KIND_DLINK_CONTROL, CONNECT_REPLY, port, reply, error, connection);
}

void QK_SKYPESTREAM::intervalTimer()
{
    if (tcpManager == nullptr)
        return;
    tcpManager->endUnusedDataLink();
    tcpManager->reportConnects();
    if (releaseHeld() == 0)
        return;   // the link is lost and this stream with it
    if (sendReady == 0)
        return;

    bool mainSent = false;
    if (takeSendable(Link::Main)) {
        noteAnnouncedPort(tickBuffer);
        A2aPacketHeader header = readA2aHeader(tickBuffer);
        if (sendPacket(tickBuffer, header.headerSize + header.payloadSize) != 1)
            return;   // the link is lost and this stream with it
        trace("QK_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n", header.port, header.kind);
        mainSent = true;
    }

    if (tcpManager->dataLinkSocket != nullptr) {
        if (peerFlow == 0 && peerMainState == SOCKET_STATE_CONNECTED && peerMainFree <= STREAM_DLINK_GATE_FREE) {
            trace("SKIP SEND A2A data-link data\n");
        } else if (takeSendable(Link::Data)) {
            A2aPacketHeader header = readA2aHeader(tickBuffer);
            if (sendPacket(tickBuffer, header.headerSize + header.payloadSize) != 1)
                return;
            trace("QK_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n", header.port,
                  header.kind);
            return;
        }
    }

    if (mainSent)
        return;
    if (owesRoomReport()) {
        if (sendKeepAlive() != 0)
            idleTicks = 0;
        return;
    }
    if (idleTicks < STREAM_KEEPALIVE_TICKS) {
        ++idleTicks;
    } else if (sendKeepAlive() != 0) {
        idleTicks = 0;
    }
}

bool QK_SKYPESTREAM::takeSendable(Link link)
{
    QK_SOCKETTCP* socket = link == Link::Main ? tcpManager->mainSocket : tcpManager->dataLinkSocket;
    if (socket == nullptr || socket->toPeer == nullptr)
        return false;
    QK_QUE* queue = socket->toPeer.get();
    // A link's data waits in its queue while the peer has no room for it;
    // its control packets (always 40 bytes) need none. A reset ends its
    // connection at once, as TCP's does: of the data before it only the
    // packet due now goes, when the peer has room for it (what a host wrote
    // just before it reset, a refusal say); the rest, and an end behind it,
    // are dropped.
    const bool credit = hasCredit(link);
    unsigned char first[kHeaderSize];
    if (socket->resetsQueued > 0 && queue->copyFirst(first, sizeof first, isResetPacket) == 1) {
        // Only the reset's own connection: an earlier one's last packets,
        // still queued in front of it, go out whole and in order.
        const uint32_t ended = readA2aHeader(first).connectionId;
        const bool due = credit && queue->deqEntryIf(tickBuffer, [ended](const unsigned char* entry, uint32_t size) {
            return isDataPacket(entry, size) && connectionOf(entry) == ended;
        }) == 1;
        if (queue->dropAtFrontWhile([ended](const unsigned char* entry, uint32_t size) {
                return size >= kHeaderSize && connectionOf(entry) == ended && goesBeforeReset(entry, size);
            }) > 0)
            trace("A2A data before a reset dropped port=%d\n", socket->port);
        if (due) {
            waitTraced[index(link)] = false;
            return true;
        }
    }
    uint32_t limit = credit ? QUE_ENTRY_SIZE : kHeaderSize;
    if (queue->deqEntryUpTo(tickBuffer, limit) != 1) {
        if (queue->count > 0 && !waitTraced[index(link)])
            trace("SKIP SEND A2A %s data: no room at the peer\n", link == Link::Main ? "main-link" : "data-link");
        waitTraced[index(link)] = queue->count > 0;   // traced once while it waits
        return false;
    }
    waitTraced[index(link)] = false;
    if (isResetRequest(readA2aHeader(tickBuffer)))
        --socket->resetsQueued;
    return true;
}

bool QK_SKYPESTREAM::holdsPacket() const
{
    return heldCount > 0 && (peerFlow == 0 || heldCount >= STREAM_HELD_PACKETS / 2);
}

int QK_SKYPESTREAM::heldFor(Link link) const
{
    int n = 0;
    for (int i = 0; i < heldCount; ++i)
        n += held[i].link == link ? 1 : 0;
    return n;
}

void QK_SKYPESTREAM::deferRead() { readDeferred = 1; }

int QK_SKYPESTREAM::freeSlots(Link link) const
{
    QK_SOCKETTCP* socket = linkSocket(link);
    if (socket == nullptr)
        return 0;
    int free = kQueueCapacity - socket->fromPeer->count - heldFor(link);
    return std::clamp(free, 0, kQueueCapacity);
}

bool QK_SKYPESTREAM::hasCredit(Link link) const
{
    if (peerFlow == 0)
        return true;   // a peer that does not count keeps the old pacing
    int i = index(link);
    uint16_t inFlight = static_cast<uint16_t>(dataSent[i] - peerTaken[i]);
    int peerFree = link == Link::Main ? peerMainFree : peerDataLinkFree;
    return peerFree - static_cast<int>(inFlight) > STREAM_CREDIT_RESERVE;
}

bool QK_SKYPESTREAM::owesRoomReport() const
{
    if (peerFlow == 0)
        return false;
    for (Link link : {Link::Main, Link::Data}) {
        if (linkSocket(link) == nullptr)
            continue;
        int i = index(link);
        // What the peer may still count on: the room told last, less what
        // it has sent since (taken here meanwhile).
        int believed = reportedFree[i] - static_cast<uint16_t>(dataTaken[i] - reportedTaken[i]);
        if (believed <= STREAM_CREDIT_LOW && freeSlots(link) >= believed + STREAM_CREDIT_STEP)
            return true;
    }
    return false;
}

bool QK_SKYPESTREAM::hold(QK_SOCKETTCP* socket, Link link, const unsigned char* packet, uint32_t size)
{
    if (heldCount >= STREAM_HELD_PACKETS || size > QUE_ENTRY_SIZE)
        return false;
    int slot = 0;
    while ((heldSlotsUsed & (1u << slot)) != 0)
        ++slot;
    heldSlotsUsed |= 1u << slot;
    std::memcpy(large().held[slot], packet, size);
    held[heldCount++] = Held{link, socket->connectionId.load(), size, slot};
    trace("QK_SKYPESTREAM: from-peer queue full, packet held port=%d\n", socket->port);
    return true;
}

void QK_SKYPESTREAM::resetLocalEnd(QK_SOCKETTCP* socket, Link link)
{
    uint32_t connection = socket->connectionId;
    dropHeld(link, connection);
    socket->notifyPeerReset(connection);
}

void QK_SKYPESTREAM::dropHeld(Link link, uint32_t connection)
{
    int kept = 0;
    for (int i = 0; i < heldCount; ++i) {
        if (held[i].link == link && held[i].connection == connection)
            heldSlotsUsed &= ~(1u << held[i].slot);
        else
            held[kept++] = held[i];
    }
    heldCount = kept;
}

int QK_SKYPESTREAM::releaseHeld()
{
    // Packets go on in order per link; a link whose oldest packet finds no
    // room keeps the rest behind it.
    bool blocked[2] = {false, false};
    int kept = 0;
    for (int i = 0; i < heldCount; ++i) {
        Held h = held[i];
        QK_SOCKETTCP* socket = linkSocket(h.link);
        if (blocked[index(h.link)]) {
            held[kept++] = h;
        } else if (socket == nullptr || socket->takesFromPeer != 1 || socket->connectionId != h.connection) {
            trace("QK_SKYPESTREAM: held packet for an ended connection dropped\n");
            heldSlotsUsed &= ~(1u << h.slot);
        } else if (socket->fromPeer->enqEntry(h.size, large().held[h.slot]) == 1) {
            heldSlotsUsed &= ~(1u << h.slot);
        } else {
            blocked[index(h.link)] = true;
            held[kept++] = h;
        }
    }
    heldCount = kept;

    for (Link link : {Link::Main, Link::Data}) {
        PendingConnect& pending = pendingConnect[index(link)];
        if (!pending.waiting)
            continue;
        QK_SOCKETTCP* socket = link == Link::Main ? tcpManager->mainSocket : tcpManager->dataLinkSocket;
        if (socket != nullptr && socket->carriesConnection())
            continue;   // the earlier connection still hands its last bytes over
        pending.waiting = false;
        const A2aPacketHeader header = pending.header;   // onConnectRequest may keep another
        AliveGuard guard(this);
        onConnectRequest(link, header);
        if (!guard.alive)
            return 0;
        if (tcpManager == nullptr)
            return 1;
    }

    if (holdsPacket() || readDeferred == 0)
        return 1;
    readDeferred = 0;
    std::snprintf(smallCommand, sizeof smallCommand, "ALTER APPLICATION %s READ %s:%d", appName, user, streamId);
    AliveGuard guard(this);
    QK_SKYPECOM::getInstance()->sendCommand(smallCommand);
    return guard.alive ? 1 : 0;
}

bool QK_SKYPESTREAM::namesOtherConnection(const QK_SOCKETTCP* socket, const A2aPacketHeader& header, const char* what)
{
    uint32_t current = socket->connectionId;
    if (header.connectionId == 0 || current == 0 || header.connectionId == current)
        return false;
    trace("QK_SKYPESTREAM::repRead() %s of connection %u passed over (now %u) port=%d\n", what,
          static_cast<unsigned>(header.connectionId), static_cast<unsigned>(current), header.port);
    return true;
}

QK_SOCKETTCP* QK_SKYPESTREAM::linkSocket(Link link) const
{
    QK_SOCKETTCP* socket = link == Link::Main ? tcpManager->mainSocket : tcpManager->dataLinkSocket;
    return socket != nullptr && socket->fromPeer != nullptr ? socket : nullptr;
}

int QK_SKYPESTREAM::deliverData(QK_SOCKETTCP* socket, Link link, int port, uint32_t size)
{
    if (socket->takesFromPeer != 1 || socket->peerResetNow()) {
        // The connection this packet belonged to has already ended.
        trace("QK_SKYPESTREAM::repRead() packet for an ended connection dropped port=%d\n", port);
        return 1;
    }
    if (size <= QUE_ENTRY_SIZE) {
        // Behind what is held for the link, so the order stays.
        if (heldFor(link) == 0 && socket->fromPeer->enqEntry(size, packetBuffer) == 1)
            return 1;
        if (hold(socket, link, packetBuffer, size))
            return 1;
        trace("QK_SKYPESTREAM::repRead() no room to hold a packet port=%d\n", port);
    }
    return cutConnection(socket, link, port);
}

int QK_SKYPESTREAM::cutConnection(QK_SOCKETTCP* socket, Link link, int port)
{
    // Rather than leave a hole in the byte stream, end the connection at
    // both ends with an error either program sees.
    if (link == Link::Main) {
        logLine(LOG_ER, "%s:TCP接続: %s Port=%d QUEFULLを検出、切断", user, forwardHost, port);
    } else {
        trace("ERROR ");
        for (int i = 1; i < 500; ++i)
            trace("ERROR ");
        trace("\n");
        logLine(LOG_ER, "%sとのFTP接続:%sとのd-port=%d QUEFULLを検出", user, forwardHost, port);
    }
    uint32_t connection = socket->connectionId;
    resetLocalEnd(socket, link);
    int kind = link == Link::Main ? KIND_CONTROL : KIND_DLINK_CONTROL;
    return sendControl(kind, DISCONNECT_REQUEST, socket->port, 0, 0, connection, A2A_FLOW_RESET);
}

namespace {

// Opens the FTP data link that the texts of a payload ask for and logs it.
class StreamDataLinkOpener final : public FtpDataLinkOpener {
public:
    explicit StreamDataLinkOpener(QK_SKYPESTREAM* owner) : stream(owner) {}

    int openDataLink(FtpTextKind, int port) override
    {
        int newPort = stream->tcpManager->createDataLink(port);
        if (newPort == -1)
            logLine(LOG_EV, "%sとのFTP接続:%sとのd-port=%d 作成失敗.", stream->user, stream->forwardHost, port);
        return newPort;
    }
    uint32_t ownAddress() override
    {
        // The address at which this side's FTP program reaches us: this end of
        // the control connection; the outward interface's only where that is unknown.
        QK_SOCKETTCP* mainSocket = stream->tcpManager->mainSocket;
        uint32_t address = mainSocket != nullptr ? mainSocket->localAddress.load() : 0;
        return address != 0 ? address : getLocalAddress();
    }
    void textRewritten(const FtpRewrittenText& text) override
    {
        char line[512];
        std::snprintf(line, sizeof line, "%sとのFTP接続:%sとのd-port=%d/%d 作成", stream->user, stream->forwardHost,
                      text.written, text.announced);
        QK_EVENTLOG::getInstance()->writeLog(LOG_EV, line);
    }

private:
    QK_SKYPESTREAM* stream;
};

// The FTP program on this side: the client of a client application, the
// server of a server application.
FtpSide ownFtpSide()
{
    return thePropaty->getAppMode() != 0 ? FtpSide::Client : FtpSide::Server;
}

FtpSide peerFtpSide()
{
    return ownFtpSide() == FtpSide::Client ? FtpSide::Server : FtpSide::Client;
}

} // namespace

FtpControlSession* QK_SKYPESTREAM::ftpSession()
{
    if (!ftpControl || tcpManager == nullptr)
        return nullptr;
    QK_SOCKETTCP* mainSocket = tcpManager->mainSocket;
    uint32_t connection = mainSocket != nullptr ? mainSocket->connectionId.load() : 0;
    if (connection != ftpControlConnection) {
        ftpControl->reset();
        ftpControlConnection = connection;
    }
    return ftpControl.get();
}

size_t QK_SKYPESTREAM::rewriteFtpText()
{
    A2aPacketHeader header = readA2aHeader(packetBuffer);
    FtpControlSession* session = ftpSession();
    // A payload that no queue slot takes ends its connection as it came.
    if (session == nullptr || header.payloadSize == 0 || header.payloadSize > QUE_ENTRY_SIZE - kHeaderSize)
        return header.payloadSize;
    StreamDataLinkOpener opener(this);
    size_t length = session->rewrite(peerFtpSide(), packetBuffer + kHeaderSize, header.payloadSize,
                                     packetBufferSize - kHeaderSize, opener);
    // An urgent byte waits for no line end: the start of the line goes on
    // with it, unchanged, and the urgent byte stays its last byte.
    if ((header.flowFlags & A2A_FLOW_URGENT) != 0)
        length += session->takeCarried(peerFtpSide(), packetBuffer + kHeaderSize + length,
                                       packetBufferSize - kHeaderSize - length);
    return length;
}

int QK_SKYPESTREAM::deliverCarriedFtpText(QK_SOCKETTCP* socket, int port)
{
    FtpControlSession* session = ftpSession();
    if (session == nullptr || session->carried(peerFtpSide()) == 0)
        return 1;
    alignas(8) unsigned char packet[kHeaderSize + FTP_LINE_LIMIT];
    A2aPacketHeader header = makeA2aHeader();
    header.kind = KIND_DATA;
    header.port = static_cast<uint16_t>(port);
    header.connectionId = socket->connectionId;
    size_t length = session->takeCarried(peerFtpSide(), packet + kHeaderSize, FTP_LINE_LIMIT);
    header.payloadSize = static_cast<uint16_t>(length);
    writeA2aHeader(packet, header);
    unsigned char* decoded = packetBuffer;
    size_t decodedSize = packetBufferSize;
    packetBuffer = packet;
    packetBufferSize = sizeof packet;
    AliveGuard guard(this);
    int result = deliverData(socket, Link::Main, port, static_cast<uint32_t>(kHeaderSize + length));
    if (!guard.alive)
        return 0;
    packetBuffer = decoded;
    packetBufferSize = decodedSize;
    return result;
}

int QK_SKYPESTREAM::deliverFtpText(QK_SOCKETTCP* socket, int port, size_t payloadSize)
{
    A2aPacketHeader header = readA2aHeader(packetBuffer);
    if (payloadSize == 0 && header.payloadSize != 0)
        return 1;   // all of it waits for the end of its line
    if (payloadSize <= A2A_MAX_PAYLOAD || payloadSize <= header.payloadSize) {
        header.payloadSize = static_cast<uint16_t>(payloadSize);
        writeA2aHeader(packetBuffer, header);
        return deliverData(socket, Link::Main, port, static_cast<uint32_t>(kHeaderSize + payloadSize));
    }
    // Grown beyond one packet by the rewriting or a carried line: the rest follows in further
    // packets, each queued or held like any other. An urgent byte is the last one's.
    const uint16_t urgent = header.flowFlags & A2A_FLOW_URGENT;
    unsigned char* payload = packetBuffer + kHeaderSize;
    for (;;) {
        size_t piece = payloadSize < A2A_MAX_PAYLOAD ? payloadSize : A2A_MAX_PAYLOAD;
        header.payloadSize = static_cast<uint16_t>(piece);
        header.flowFlags = static_cast<uint16_t>((header.flowFlags & ~A2A_FLOW_URGENT) |
                                                 (piece == payloadSize ? urgent : 0));
        writeA2aHeader(packetBuffer, header);
        AliveGuard guard(this);
        int result = deliverData(socket, Link::Main, port, static_cast<uint32_t>(kHeaderSize + piece));
        if (result == 0 || !guard.alive)
            return 0;
        payloadSize -= piece;
        if (payloadSize == 0 || socket->takesFromPeer != 1)
            return 1;
        std::memmove(payload, payload + piece, payloadSize);
    }
}

int QK_SKYPESTREAM::decodePacket(const char* hex)
{
    // A header-only packet is decoded in the stream's own small buffer; one
    // with a payload, or more text, in the large one.
    if (std::strlen(hex) <= 2 * STREAM_SMALL_PACKET_SIZE) {
        std::memset(smallPacket, 0, sizeof smallPacket);
        int decoded = hexToBytes(hex, smallPacket, sizeof smallPacket);
        if (readA2aHeader(smallPacket).payloadSize == 0) {
            packetBuffer = smallPacket;
            packetBufferSize = sizeof smallPacket;
            return decoded;
        }
    }
    LargeBuffers& buffers = large();
    packetBuffer = buffers.packet;
    packetBufferSize = sizeof buffers.packet;
    int decoded = hexToBytes(hex, packetBuffer, packetBufferSize);
    // What is read of a packet lies within the decoded bytes, except its
    // header: where the text is shorter, the rest of the header is zero.
    if (decoded < static_cast<int>(kHeaderSize))
        std::memset(packetBuffer + decoded, 0, kHeaderSize - static_cast<size_t>(decoded));
    return decoded;
}

namespace {

class AnnouncedPorts final : public FtpPortListener {
public:
    explicit AnnouncedPorts(QK_SKYPESTREAM* owner) : stream(owner) {}
    void portAnnounced(FtpTextKind, int port) override { stream->rememberAnnouncedPort(port); }

private:
    QK_SKYPESTREAM* stream;
};

} // namespace

void QK_SKYPESTREAM::noteAnnouncedPort(const unsigned char* packet)
{
    A2aPacketHeader header = readA2aHeader(packet);
    if (header.kind != KIND_DATA)
        return;
    FtpControlSession* session = ftpSession();
    if (session == nullptr)
        return;
    // This side's own FTP program: the FTP client of a client application
    // names its data ports in PORT and EPRT, the FTP server of a server
    // application in its passive-mode replies.
    AnnouncedPorts listener(this);
    session->observe(ownFtpSide(), packet + kHeaderSize, header.payloadSize, listener);
}

void QK_SKYPESTREAM::rememberAnnouncedPort(int port)
{
    QK_SOCKETTCP* mainSocket = tcpManager->mainSocket;
    uint32_t session = mainSocket != nullptr ? mainSocket->connectionId.load() : 0;
    if (session != announcedSession) {
        std::fill(std::begin(announcedPorts), std::end(announcedPorts), -1);
        announcedSession = session;
    }
    announcedPorts[announcedNext] = port;
    announcedNext = (announcedNext + 1) % STREAM_ANNOUNCED_PORTS;
    trace("QK_SKYPESTREAM: own FTP data port %d announced\n", port);
}

bool QK_SKYPESTREAM::takeAnnouncedPort(int port)
{
    QK_SOCKETTCP* mainSocket = tcpManager->mainSocket;
    uint32_t session = mainSocket != nullptr ? mainSocket->connectionId.load() : 0;
    if (session != announcedSession)
        return false;   // announced in an FTP session that has ended
    for (int32_t& announced : announcedPorts) {
        if (announced == port) {
            announced = -1;   // one announcement, one data connection
            return true;
        }
    }
    return false;
}

namespace {

// What differs between the main link and the FTP data link in the handling
// of a control packet.
struct LinkTexts {
    int controlKind;
    const char* connected;
    const char* connectFailed;
    const char* disconnected;
};

constexpr LinkTexts kMainLinkTexts{KIND_CONTROL, "%s:TCP接続要求: %s Port=%d 接続",
                                   "%s:TCP接続要求: %s Port=%d 接続に失敗", "%s:TCP切断要求: %s Port=%d 切断"};
constexpr LinkTexts kDataLinkTexts{KIND_DLINK_CONTROL, "%s:TCP接続要求(d-link): %s Port=%d 接続",
                                   "%s:TCP接続要求(d-link): %s Port=%d 接続に失敗",
                                   "%s:TCP切断要求(d-link): %s Port=%d 切断"};

} // namespace

void QK_SKYPESTREAM::onConnectRequest(Link link, const A2aPacketHeader& header)
{
    const LinkTexts& texts = link == Link::Main ? kMainLinkTexts : kDataLinkTexts;
    const int port = header.port;
    int connected;
    int logPort;
    if (link == Link::Main) {
        trace("A2A RECIEV CONNECT-REQUEST:port:%d\n", port);
        if (tcpManager->role == SOCKET_ROLE_SERVER) {
            // A client application only listens; its listener stays.
            trace("A2A CONNECT-REQUEST passed over: a client application connects nowhere port=%d\n", port);
            return;
        }
    }
    QK_SOCKETTCP* earlier = link == Link::Main ? tcpManager->mainSocket : tcpManager->dataLinkSocket;
    if (earlier != nullptr && earlier->carriesConnection()) {
        // The connection before still hands its last bytes to its reader:
        // the request waits for its end; the stream goes on meanwhile.
        trace("A2A CONNECT-REQUEST waits for the connection before port=%d\n", port);
        PendingConnect& pending = pendingConnect[index(link)];
        if (pending.waiting)
            trace("A2A CONNECT-REQUEST replaces one that waited port=%d\n", port);
        pending.waiting = true;
        pending.header = header;
        return;
    }
    if (link == Link::Main) {
        // The stream's own forward port and host, never the packet's port.
        connected = tcpManager->notifyTcpConnectRequest(forwardPort, forwardHost, header.connectionId);
        logPort = forwardPort;
    } else {
        if (!takeAnnouncedPort(port)) {
            // Only a data port that this side's FTP program announced.
            if (replyDataLinkConnect(port, CONNECT_NG, WSAEACCES, header.connectionId) == 1)
                logLine(LOG_EV, "%s:TCP接続要求(d-link): %s Port=%d 通知のないポートのため拒否", user, forwardHost,
                        port);
            return;
        }
        connected = tcpManager->notifyDataLinkConnectRequest(port, forwardHost, header.connectionId);
        logPort = port;
    }
    int reply = CONNECT_OK;
    int error = 0;
    if (connected != 1) {
        reply = CONNECT_NG;
        error = WSAGetLastError();
    }
    if (sendControl(texts.controlKind, CONNECT_REPLY, port, reply, error, header.connectionId) == 1)
        logLine(LOG_EV, reply == CONNECT_OK ? texts.connected : texts.connectFailed, user, forwardHost, logPort);
}

void QK_SKYPESTREAM::onConnectReply(Link link, const A2aPacketHeader& header)
{
    trace("A2A RECIEV CONNECT-REPLY:port:%d\n", header.port);
    QK_SOCKETTCP* socket = linkSocket(link);
    if (socket != nullptr && namesOtherConnection(socket, header, "CONNECT-REPLY"))
        return;
    if (link == Link::Main)
        tcpManager->notifyTcpConnectReply(header.port, header.repCode);
    else
        tcpManager->notifyDataLinkConnectReply(header.port, header.repCode);
}

void QK_SKYPESTREAM::onDisconnectRequest(Link link, const A2aPacketHeader& header, uint32_t size)
{
    const int port = header.port;
    const bool main = link == Link::Main;
    PendingConnect& pending = pendingConnect[index(link)];
    if (pending.waiting && header.connectionId != 0 && header.connectionId == pending.header.connectionId) {
        // The peer gave up the connection that waited for its turn.
        trace("A2A CONNECT-REQUEST withdrawn before its turn port=%d\n", port);
        pending.waiting = false;
        return;
    }
    QK_SOCKETTCP* socket = linkSocket(link);
    // The server application names its forward port, which need not be the
    // client's: a request that names this side's connection ends it whatever its port.
    if (main && isFtpApplication() == 1 && port != localPort &&
        (socket == nullptr || header.connectionId == 0 || header.connectionId != socket->connectionId))
        return;
    if (socket != nullptr && namesOtherConnection(socket, header, "DISCONNECT-REQUEST")) {
        // A late request of an earlier connection. A data link that the next
        // one replaced hears its end only now: its line, if it has none.
        if (link == Link::Data)
            logEnd(link, header);
        return;
    }
    if (main)
        trace("A2A RECIEV DISCONNECT-REQUEST:port:%d\n", port);
    if (socket == nullptr) {
        if (main) {
            tcpManager->notifyTcpDisconnect(port);
            trace("PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n");
        } else {
            tcpManager->notifyDataLinkDisconnect(port);
        }
    } else if ((header.flowFlags & A2A_FLOW_RESET) != 0) {
        // Not behind the bytes that wait for the local end: a reset drops them.
        resetLocalEnd(socket, link);
        trace("PEERからのRESETを通知しました port=%d\n", port);
    } else if (socket->takesFromPeer != 1) {
        trace("QK_SKYPESTREAM::repRead() DISCONNECT-REQUEST for an ended connection dropped port=%d\n", port);
    } else {
        // After the packets before it: the relay ends the connection once it
        // has written them.
        if (main && deliverCarriedFtpText(socket, port) == 0)
            return;
        if (deliverData(socket, link, port, size) == 0)
            return;
    }
    logEnd(link, header);
}

void QK_SKYPESTREAM::logEnd(Link link, const A2aPacketHeader& header)
{
    const uint32_t connection = header.connectionId;
    uint32_t* logged = endsLogged[index(link)];
    if (connection != 0) {
        for (int i = 0; i < STREAM_ENDS_LOGGED; ++i)
            if (logged[i] == connection)
                return;
        logged[endsLoggedNext[index(link)]] = connection;
        endsLoggedNext[index(link)] = (endsLoggedNext[index(link)] + 1) % STREAM_ENDS_LOGGED;
    }
    const LinkTexts& texts = link == Link::Main ? kMainLinkTexts : kDataLinkTexts;
    logLine(LOG_EV, texts.disconnected, user, forwardHost, header.port);
}

void QK_SKYPESTREAM::onControl(Link link, const A2aPacketHeader& header, uint32_t size)
{
    switch (header.code) {
    case CONNECT_REQUEST:
        onConnectRequest(link, header);
        break;
    case CONNECT_REPLY:
        onConnectReply(link, header);
        break;
    case DISCONNECT_REQUEST:
        onDisconnectRequest(link, header, size);
        break;
    default:
        break;
    }
}

void QK_SKYPESTREAM::onData(Link link, const A2aPacketHeader& header, uint32_t size)
{
    QK_SOCKETTCP* socket = linkSocket(link);
    if (socket == nullptr || namesOtherConnection(socket, header, "data"))
        return;
    if (link == Link::Main && isFtpApplication() == 1) {
        size_t payloadSize = rewriteFtpText();
        socket = linkSocket(link);
        if (socket != nullptr)
            deliverFtpText(socket, header.port, payloadSize);
        return;
    }
    deliverData(socket, link, header.port, size);
}

void QK_SKYPESTREAM::repRead(const char* text)
{
    char own[STREAM_USER_SIZE + 16];
    int ownLength = std::snprintf(own, sizeof own, "%s:%d", user, streamId);
    if (ownLength < 0 || std::strncmp(text, own, static_cast<size_t>(ownLength)) != 0 || text[ownLength] != ' ') {
        trace("QK_SKYPESTREAM::repRead() SKIP NOT user=%s, id=%d\n", user, streamId);
        return;
    }
    trace("READ REPLY OK\n");
    int decoded = decodePacket(text + ownLength + 1);
    A2aPacketHeader header = readA2aHeader(packetBuffer);
    if (header.headerSize == 0) {
        trace("●●●●DATA NASHI headerSize=%d\n", header.headerSize);
        return;
    }
    // The relay takes the payload from behind the 40-byte header, whatever
    // headerSize says: the packet reaches at least that far.
    uint32_t size = std::max<uint32_t>(header.headerSize, kHeaderSize) + header.payloadSize;
    if (size > static_cast<uint32_t>(decoded)) {
        trace("QK_SKYPESTREAM::repRead() packet of %u bytes in %d decoded bytes: no packet\n", size, decoded);
        return;
    }

    peerMainState = header.mainLinkState;
    peerMainFree = header.mainLinkFree;
    peerDataLinkState = header.dataLinkState;
    peerDataLinkFree = header.dataLinkFree;
    if ((header.flowFlags & A2A_FLOW_CREDIT) != 0) {
        peerFlow = 1;
        peerTaken[0] = header.mainLinkTaken;
        peerTaken[1] = header.dataLinkTaken;
    }
    if (header.kind == KIND_DATA)
        ++dataTaken[0];
    else if (header.kind == KIND_DLINK_DATA)
        ++dataTaken[1];
    if (header.sequence != recvSeq) {
        trace("SEQ NO Error headerSEQ=%d, thisSEQ=%d\n", static_cast<int>(header.sequence),
              static_cast<int>(recvSeq));
        if (requestDisconnect() == 0)
            return;   // the link is lost and this stream with it
    }
    ++recvSeq;
    bytesReceived += header.payloadSize;
    if (tcpManager == nullptr)
        return;
    if (peerFlow != 0 && tcpManager->peerHalfClose == 0)
        tcpManager->setPeerHalfClose(1);   // sockets made later take it from the manager

    switch (header.kind) {
    case KIND_NULL:
        trace("receive NULL packet !\n");
        break;
    case KIND_CONTROL:
        onControl(Link::Main, header, size);
        break;
    case KIND_DLINK_CONTROL:
        onControl(Link::Data, header, size);
        break;
    case KIND_DATA:
        onData(Link::Main, header, size);
        break;
    case KIND_DLINK_DATA:
        onData(Link::Data, header, size);
        break;
    default:
        break;
    }
}
