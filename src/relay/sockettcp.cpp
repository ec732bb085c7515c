#include "relay/sockettcp.h"

#include "platform/trace.h"
#include "relay/a2apacket.h"
#include "relay/threadstart.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

int32_t socketLayerReady = 0;
int32_t localOnly = 1;
const char* const addressProbeTarget = "8.8.8.8";

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayPause = 20ms;
constexpr auto kReplyPoll = 50ms;
constexpr auto kStartPoll = 5ms;
constexpr int kStartPolls = 200;
constexpr auto kStopWait = 2000ms;
constexpr auto kAcceptRetryPause = 200ms;
constexpr auto kForwardDelay = 10ms;
// Receive buffer of a relayed connection: room for several whole 10,240-byte
// receives behind the window the kernel holds back, so a pass finds a full
// chunk waiting instead of the tail of the sender's last burst.
constexpr int kReceiveBuffer = 256 * 1024;
// The most payload a queue slot can hold behind the header.
constexpr uint32_t kSlotPayload = QUE_ENTRY_SIZE - A2A_HEADER_SIZE;
static_assert(SOCKETTCP_BUFFER_SIZE >= QUE_ENTRY_SIZE, "a whole slot is taken into recvBuf");
static_assert(SOCKETTCP_BUFFER_SIZE >= A2A_HEADER_SIZE + SOCKETTCP_RECV_CHUNK, "a packet is built in recvBuf");

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void clearAddress(sockaddr_in* a) { std::memset(a, 0, sizeof *a); }

// Connection ids of this process: a random start, so that the two ends of a
// stream are unlikely to draw the same ones; never 0.
uint32_t newConnectionId()
{
    static std::atomic<uint32_t> next{std::random_device{}()};
    uint32_t id = next.fetch_add(1);
    while (id == 0)
        id = next.fetch_add(1);
    return id;
}

// The local IPv4 address of a connected socket, 0 when it cannot be read.
uint32_t localAddressOf(SOCKET s)
{
    sockaddr_in local;
    int len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR || local.sin_family != AF_INET)
        return 0;
    return local.sin_addr.s_addr;
}

// Before listen or connect: the window scale is settled in the handshake.
void setReceiveBuffer(SOCKET s)
{
    int size = kReceiveBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

// Urgent bytes stay in the stream, in their place (an FTP client's ABOR).
void keepUrgentInline(SOCKET s)
{
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&one), sizeof one);
}

// On: a close resets the connection, also the close the system makes when
// the process dies, so a program killed mid-transfer leaves an error at the
// far end, never a FIN that passes for a finished transfer. Off before every
// deliberate end: the usual close, with every byte written delivered first.
void setResetOnClose(SOCKET s, bool on)
{
    linger l{static_cast<u_short>(on ? 1 : 0), 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

} // namespace

uint32_t getLocalAddress()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return 0;
    sockaddr_in target;
    clearAddress(&target);
    target.sin_family = AF_INET;
    target.sin_port = htons(0);
    target.sin_addr.s_addr = inet_addr(addressProbeTarget);
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == SOCKET_ERROR) {
        closesocket(s);
        return 0;
    }
    sockaddr_in local;
    int len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) {
        closesocket(s);
        return 0;
    }
    closesocket(s);
    return local.sin_addr.s_addr;
}

QK_SOCKETTCP::QK_SOCKETTCP()
    : recvLen(0), sendLen(0), sendOffset(0), recvError(0), listenSock(INVALID_SOCKET), sock(INVALID_SOCKET), isMainLink(1),
      role(SOCKET_ROLE_NONE), port(0), boundPort(0), stopFlag(0), replyState(REPLY_WAITING),
      running(0), state(SOCKET_STATE_IDLE), connectionId(0), takesFromPeer(0), peerHalfClose(0), localAddress(0),
      resetsQueued(0), idleHalfOpenMs(0), connectOutcome(0), targetError(0)
{
    targetHost[0] = '\0';
    std::memcpy(tag, "QK_SOCKETTCP", sizeof tag);
    std::memset(recvBuf, 0, sizeof recvBuf);
    std::memset(packetBuf, 0, sizeof packetBuf);
    std::memset(controlBuf, 0, sizeof controlBuf);
    clearAddress(&serverAddr);
    clearAddress(&clientAddr);
    clearAddress(&targetAddr);
}

QK_SOCKETTCP::~QK_SOCKETTCP() { teardown(); }

void QK_SOCKETTCP::initSocket()
{
    if (socketLayerReady == 0) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 0), &data) == 0)
            socketLayerReady = 1;
        else
            trace("WINSOCKの初期化エラー\n");
    }
    std::memset(recvBuf, 0, sizeof recvBuf);
    std::memset(packetBuf, 0, sizeof packetBuf);
    recvLen = 0;
    sendLen = 0;
    sendOffset = 0;
    recvError = 0;
    clearAddress(&serverAddr);
    clearAddress(&clientAddr);
    clearAddress(&targetAddr);
    role = SOCKET_ROLE_NONE;
    port = 0;
    boundPort = 0;
    stopFlag = 0;
    replyState = REPLY_WAITING;
    running = 0;
    state = SOCKET_STATE_IDLE;
    listenSock = INVALID_SOCKET;
    sock = INVALID_SOCKET;
    isMainLink = 1;
    connectionId = 0;
    takesFromPeer = 0;
    peerHalfClose = 0;
    localAddress = 0;
    resetsQueued = 0;
    idleHalfOpenMs = 0;
    connectOutcome = 0;
    targetHost[0] = '\0';
    connState = ConnectionState::Closed;
    peerResetMark = 0;
    fromPeer = std::make_unique<QK_QUE>();
    toPeer = std::make_unique<QK_QUE>();
}

void QK_SOCKETTCP::forgetConnection()
{
    fromPeer->reset();
    peerResetMark = 0;
    // A reply to the last connection (a data listener's CONNECT_NG) is not
    // the next one's.
    replyState = REPLY_WAITING;
    connectionId = 0;
    takesFromPeer = 0;
    localAddress = 0;
}

bool QK_SOCKETTCP::holdsSomething() const
{
    return hThread.joinable() || listenSock.load() != INVALID_SOCKET ||
           sock.load() != INVALID_SOCKET;
}

void QK_SOCKETTCP::closeConnection()
{
    SOCKET s = sock.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        setResetOnClose(s, false);
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
}

int QK_SOCKETTCP::pendingError() const
{
    int error = 0;
    int len = sizeof error;
    if (getsockopt(sock.load(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == SOCKET_ERROR)
        return WSAGetLastError();
    return error;
}

void QK_SOCKETTCP::closeListener()
{
    SOCKET s = listenSock.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET)
        closesocket(s);
}

int QK_SOCKETTCP::openListener(uint32_t address, int portNumber, int backlog)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        trace("socket Error: %d\n", WSAGetLastError());
        return 0;
    }
    listenSock = s;
    clearAddress(&serverAddr);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_port = htons(static_cast<u_short>(portNumber));
    serverAddr.sin_addr.s_addr = address;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    setReceiveBuffer(s); // accepted connections inherit it
    if (bind(s, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) == SOCKET_ERROR) {
        trace("bind Error: %d\n", WSAGetLastError());
        return 0;
    }
    if (listen(s, backlog) == SOCKET_ERROR) {
        trace("listen Error: %d\n", WSAGetLastError());
        return 0;
    }
    return 1;
}

int QK_SOCKETTCP::createServer(int portNumber)
{
    if (holdsSomething())
        stopThread(ConnectionEvent::Finish);
    port = portNumber;
    boundPort = portNumber;
    // Connections that come while one is relayed wait in the accept queue
    // (as many as the system allows) and are served in turn.
    if (!openListener(localOnly == 1 ? inet_addr("127.0.0.1") : htonl(INADDR_ANY), portNumber,
                      SOMAXCONN))
        return 0;
    trace("サーバソケットを作成しました. port:%d\n", portNumber);
    role = SOCKET_ROLE_SERVER;
    state = SOCKET_STATE_IDLE;
    return 1;
}

int QK_SOCKETTCP::createServerAnyPort(int portNumber, uint32_t address)
{
    if (holdsSomething())
        stopThread(ConnectionEvent::Finish);
    port = portNumber;
    // Port 0: the system chooses; localOnly plays no part.
    if (!openListener(address, 0))
        return 0;
    sockaddr_in bound;
    int len = sizeof bound;
    if (getsockname(listenSock.load(), reinterpret_cast<sockaddr*>(&bound), &len) == SOCKET_ERROR) {
        // The listener stands all the same; no port to announce.
        trace("getsockname failed.:%d\n", WSAGetLastError());
        boundPort = 0;
    } else {
        boundPort = ntohs(bound.sin_port);
    }
    role = SOCKET_ROLE_SERVER;
    state = SOCKET_STATE_IDLE;
    forgetConnection();
    return 1;
}

int QK_SOCKETTCP::acceptClient()
{
    state = SOCKET_STATE_ACCEPTING;
    sockaddr_in peer;
    int len = sizeof peer;
    SOCKET s = accept(listenSock.load(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) {
        trace("accept Error: %d\n", WSAGetLastError());
        state = SOCKET_STATE_IDLE;
        return 0;
    }
    clientAddr = peer;
    keepUrgentInline(s);
    setResetOnClose(s, true);
    sock = s;
    peerResetMark = 0;
    connectionId = newConnectionId();
    localAddress = localAddressOf(s);
    trace("accepted connection from %s, port=%d\n", inet_ntoa(peer.sin_addr),
          ntohs(peer.sin_port));
    state = SOCKET_STATE_CONNECTED;
    return 1;
}

void QK_SOCKETTCP::prepareClient(int portNumber, const char* host, uint32_t connection)
{
    if (holdsSomething())
        stopThread(ConnectionEvent::Finish);
    port = portNumber;
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock.load() != INVALID_SOCKET) {
        setReceiveBuffer(sock.load());
        keepUrgentInline(sock.load());
        setResetOnClose(sock.load(), true);
    }
    clearAddress(&targetAddr);
    targetAddr.sin_family = AF_INET;
    targetAddr.sin_port = htons(static_cast<u_short>(portNumber));
    targetError = 0;
    targetHost[0] = '\0';
    uint32_t address = host ? inet_addr(host) : INADDR_NONE;
    if (address == INADDR_NONE) {
        size_t length = host ? std::strlen(host) : 0;
        if (length == 0 || length >= sizeof targetHost) {
            // Not a name any lookup could answer: the connect that follows
            // fails with this error.
            targetError = WSAHOST_NOT_FOUND;
            targetAddr.sin_family = 0;
            return;
        }
        // Looked up where the connect is made, not here.
        std::memcpy(targetHost, host, length + 1);
    } else {
        targetAddr.sin_addr.s_addr = address;
    }
    trace("クライアントソケットを作成しました. port:%d\n", portNumber);
    role = SOCKET_ROLE_CLIENT;
    state = SOCKET_STATE_IDLE;
    forgetConnection();
    connectionId = connection;
    takesFromPeer = 1;
    connectOutcome = 0;
}

bool QK_SOCKETTCP::hasTarget() const { return targetAddr.sin_family == AF_INET; }

int QK_SOCKETTCP::connectClient()
{
    SOCKET s = sock.load();
    int error = 0;
    if (!hasTarget()) {
        error = targetError;
    } else if (targetHost[0] != '\0') {
        hostent* h = gethostbyname(targetHost);
        if (h != nullptr && h->h_addr_list[0] != nullptr) {
            std::memcpy(&targetAddr.sin_addr.s_addr, h->h_addr_list[0], sizeof targetAddr.sin_addr.s_addr);
            targetHost[0] = '\0';
        } else {
            error = WSAGetLastError();
            if (error == 0)
                error = WSAHOST_NOT_FOUND;
        }
    }
    if (error == 0 && connect(s, reinterpret_cast<sockaddr*>(&targetAddr), sizeof targetAddr) == SOCKET_ERROR)
        error = s == INVALID_SOCKET ? WSAENOTSOCK : WSAGetLastError();
    if (error != 0) {
        trace("connect Error : %d\n", error);
        closeConnection();
        takesFromPeer = 0;
        WSASetLastError(error); // the caller reports this one
        return 0;
    }
    trace("connctしました. port:%d\n", port);
    localAddress = localAddressOf(s);
    state = SOCKET_STATE_CONNECTED;
    return 1;
}

int QK_SOCKETTCP::sendTcpData()
{
    while (sendOffset < sendLen) {
        // An urgent byte is sent alone: a partial send of more would put the
        // mark on another byte.
        const bool urgentNow = sendUrgent && sendOffset == sendLen - 1;
        const int end = sendUrgent && !urgentNow ? sendLen - 1 : sendLen;
        int n = send(sock.load(), reinterpret_cast<const char*>(packetBuf) + sendOffset, end - sendOffset,
                     urgentNow ? MSG_OOB : 0);
        if (n != SOCKET_ERROR) {
            if (urgentNow && n > 0)
                trace("PORT%d urgent byte sent\n", port);
            sendOffset += n;
            continue;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return 1; // the reader pauses: the rest waits, and fromPeer with it
        trace("Thread:send Error : %d\n", error);
        return 0;
    }
    return 1;
}

bool QK_SOCKETTCP::atUrgentMark() const
{
    u_long atMark = 0;
    return ioctlsocket(sock.load(), SIOCATMARK, &atMark) == 0 && atMark != 0;
}

int QK_SOCKETTCP::recvTcpData()
{
    // Urgent bytes stay inline (SO_OOBINLINE), and a receive stops in front
    // of one: read at the mark, it is the byte alone.
    recvUrgent = recvLen > 0 && atUrgentMark();
    int n = recv(sock.load(), reinterpret_cast<char*>(recvBuf), recvUrgent ? 1 : recvLen, 0);
    if (n > 0) {
        recvLen = n;
        return 1;
    }
    int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
        recvLen = -1;
        return 1;
    }
    trace("Thread:recv Error : 0x%x,n=%d\n", static_cast<unsigned>(error), n);
    recvLen = 0;
    recvError = error;
    return 0;
}

bool QK_SOCKETTCP::startWith(int (*entry)(QK_SOCKETTCP*), const char* failText,
                             const char* madeText)
{
    if (hThread.joinable()) {
        bool ended;
        {
            std::lock_guard<std::mutex> lock(threadMutex);
            ended = threadDone;
        }
        if (!ended) {
            // Never two threads at once; the caller ends the running one first.
            trace("%s", failText);
            return false;
        }
        hThread.join();
    }
    stopFlag = 0;
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        threadDone = false;
    }
    try {
        hThread = startRelayThread(entry == &QK_SOCKETTCP::forwardThreadProc ? RelayThread::Forward
                                                                             : RelayThread::Relay,
                                   entry, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(threadMutex);
        threadDone = true;
        trace("%s", failText);
        return false;
    }
    trace("%s", madeText);
    for (int i = 0; i < kStartPolls; ++i) {
        if (running == 1)
            break;
        sleepFor(kStartPoll);
    }
    return true;
}

void QK_SOCKETTCP::startThread()
{
    startWith(&QK_SOCKETTCP::threadProc, "スレッド作成失敗\n", "スレッドを作成しました\n");
}

void QK_SOCKETTCP::executeSocketOnConnect(bool confirmMade)
{
    confirmConnect = confirmMade;
    trace("executeSocketOnConnect() start\n");
    if (startWith(&QK_SOCKETTCP::forwardThreadProc, "Forwardスレッド作成失敗\n",
                  "Forward スレッドを作成しました\n") ||
        hThread.joinable())
        return;
    // No thread to connect in (the system gave none): the peer, told
    // CONNECT_OK at once, hears CONNECT_NG, and the connection ends as a
    // failed connect ends. No thread runs, so this thread may do it.
    connState = ConnectionState::Connecting;
    failForwardConnect(WSATRY_AGAIN);
    takesFromPeer = 0;
    state = SOCKET_STATE_IDLE;
}

void QK_SOCKETTCP::failForwardConnect(int error)
{
    trace("executeClientOnConnect() connectNG port=%d error=%d\n", port, error);
    queueConnectReply(port, CONNECT_NG, error);
    connectOutcome = error;
    apply(ConnectionEvent::ConnectFailed);
}

void QK_SOCKETTCP::threadEnded()
{
    std::lock_guard<std::mutex> lock(threadMutex);
    threadDone = true;
    threadCv.notify_all();
}

void QK_SOCKETTCP::waitForThread()
{
    std::unique_lock<std::mutex> lock(threadMutex);
    if (!threadCv.wait_for(lock, kStopWait, [this] { return threadDone; })) {
        // Freeing the object now would pull it from under the thread.
        trace("スレッド終了待ち: %d ms を過ぎても終わらないため待ち続けます port=%d\n",
              static_cast<int>(kStopWait.count()), port);
        threadCv.wait(lock, [this] { return threadDone; });
    }
}

bool QK_SOCKETTCP::carriesConnection() const
{
    return running == 1 && state != SOCKET_STATE_ACCEPTING;
}

void QK_SOCKETTCP::stopThread(ConnectionEvent why)
{
    stopEvent = why;
    stopFlag = 1;
    closeListener();
    // A connection stopped half-way is reset, never given a FIN that would
    // pass for a finished transfer.
    if (why == ConnectionEvent::Stop)
        abortConnection();
    else
        closeConnection();
    trace("スレッド終了を指示\n");
    if (hThread.joinable()) {
        waitForThread();
        hThread.join();
    }
    state = SOCKET_STATE_IDLE;
    trace("スレッド終了を検知しました\n");
}

void QK_SOCKETTCP::teardown()
{
    // Also a thread that cleared running but has not returned yet.
    if (hThread.joinable() || running == 1)
        stopThread();
    closeListener();
    closeConnection();
    fromPeer.reset();
    toPeer.reset();
}

void QK_SOCKETTCP::setNonBlocking()
{
    u_long on = 1;
    ioctlsocket(sock.load(), FIONBIO, &on);
}

A2aPacketHeader QK_SOCKETTCP::ownHeader(uint16_t kind) const
{
    A2aPacketHeader h = makeA2aHeader();
    h.port = static_cast<uint16_t>(port);
    h.kind = kind;
    h.connectionId = connectionId;
    return h;
}

void QK_SOCKETTCP::queueControl(uint16_t code, uint16_t flags)
{
    A2aPacketHeader h = ownHeader(isMainLink ? KIND_CONTROL : KIND_DLINK_CONTROL);
    h.code = code;
    h.flowFlags = flags;
    writeA2aHeader(controlBuf, h);
    if (toPeer->enqEntry(A2A_HEADER_SIZE, controlBuf) == 1 && (flags & A2A_FLOW_RESET) != 0)
        ++resetsQueued;
}

void QK_SOCKETTCP::queueConnectRequest() { queueControl(CONNECT_REQUEST); }

void QK_SOCKETTCP::queueDisconnectRequest() { queueControl(DISCONNECT_REQUEST); }

bool QK_SOCKETTCP::waitForRequestRoom()
{
    while (toPeer->count.load() >= QUE_SLOT_COUNT) {
        if (stopFlag == 1)
            return false;
        sleepFor(kRelayPause);
    }
    return stopFlag == 0;
}

void QK_SOCKETTCP::queueConnectReply(int replyPort, int reply, int error)
{
    unsigned char buffer[A2A_HEADER_SIZE];
    A2aPacketHeader h = ownHeader(isMainLink ? KIND_CONTROL : KIND_DLINK_CONTROL);
    h.port = static_cast<uint16_t>(replyPort);
    h.code = CONNECT_REPLY;
    h.repCode = static_cast<uint16_t>(reply);
    h.errorCode = static_cast<uint16_t>(error);
    writeA2aHeader(buffer, h);
    toPeer->enqEntry(A2A_HEADER_SIZE, buffer);
}

void QK_SOCKETTCP::notifyPeerReset(uint32_t connection)
{
    peerResetMark = (uint64_t{1} << 32) | connection;
}

bool QK_SOCKETTCP::peerResetNow() const
{
    return peerResetMark.load() == ((uint64_t{1} << 32) | connectionId.load());
}

bool QK_SOCKETTCP::answersPeerEnd() const { return !(isMainLink && role == SOCKET_ROLE_SERVER); }

void QK_SOCKETTCP::abortConnection()
{
    SOCKET s = sock.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET)
        return;
    setResetOnClose(s, true);
    closesocket(s);
}

void QK_SOCKETTCP::apply(ConnectionEvent event)
{
    // A failure after the stop request is the stop itself (stopThread closed the socket).
    if (event == ConnectionEvent::LocalFailed && stopFlag == 1)
        event = stopEvent;
    ConnectionState from = connState;
    ConnectionStep step = stepConnection(from, event);
    if (step.next == from && step.actions == ACTION_NONE)
        return;
    trace("PORT%d connection %s: %s -> %s\n", port, connectionEventName(event), connectionStateName(from),
          connectionStateName(step.next));
    if (hasEnded(step.next)) {
        // What the peer sent and still sends has nowhere to go; the room is
        // told to the peer, whose next connection needs it.
        takesFromPeer = 0;
        fromPeer->reset();
        state = SOCKET_STATE_IDLE;
    }
    if (step.actions & ACTION_DROP_TO_PEER)
        dropOwnToPeer();
    if (step.actions & ACTION_PASS_HALF_CLOSE)
        queueControl(DISCONNECT_REQUEST, A2A_FLOW_HALF_CLOSE);
    if (step.actions & ACTION_SHUTDOWN_SEND) {
        shutdown(sock.load(), SD_SEND);
        sendShut = true;
    }
    if ((step.actions & ACTION_SEND_END) || ((step.actions & ACTION_ANSWER_END) && answersPeerEnd()))
        queueControl(DISCONNECT_REQUEST);
    // After this end's DISCONNECT_REQUEST only a peer that names its
    // connections takes a reset: an older one would end its next connection.
    if ((step.actions & ACTION_SEND_RESET) && (from != ConnectionState::Draining || peerHalfClose == 1))
        queueControl(DISCONNECT_REQUEST, A2A_FLOW_RESET);
    if (step.actions & ACTION_ABORT)
        abortConnection();
    if (step.actions & ACTION_CLOSE)
        closeConnection();
    if (step.next == ConnectionState::Draining)
        drainPause = 1ms;
    connState = step.next;
}

void QK_SOCKETTCP::dropOwnToPeer()
{
    // This connection's packets are the newest; an earlier connection's end
    // in front of them still goes to the peer.
    const uint32_t own = connectionId;
    int resets = 0;
    toPeer->dropAtBackWhile([own, &resets](const unsigned char* entry, uint32_t size) {
        if (size < A2A_HEADER_SIZE)
            return false;
        const A2aPacketHeader h = readA2aHeader(entry);
        if (h.connectionId != own)
            return false;
        resets += isResetRequest(h) ? 1 : 0;
        return true;
    });
    resetsQueued -= resets;
}

bool QK_SOCKETTCP::loadPeerData(const A2aPacketHeader& h)
{
    if (connState == ConnectionState::PeerFinished) {
        trace("PORT%d data after the peer's half-close: packet dropped\n", port);
        return false;
    }
    if (h.payloadSize > kSlotPayload) {
        // Cannot come from a slot; the header is damaged.
        trace("PORT%d payloadSize=%u exceeds the queue slot: packet dropped\n", port,
              static_cast<unsigned>(h.payloadSize));
        return false;
    }
    sendLen = h.payloadSize;
    sendOffset = 0;
    sendUrgent = (h.flowFlags & A2A_FLOW_URGENT) != 0 && h.payloadSize > 0;
    std::memcpy(packetBuf, recvBuf + A2A_HEADER_SIZE, h.payloadSize);
    return true;
}

void QK_SOCKETTCP::flushForReset()
{
    // Bytes the peer sent before its reset reach a reader that has room for
    // them now, as TCP delivers what came before a reset; the rest is dropped.
    for (int packets = 0; packets <= QUE_SLOT_COUNT; ++packets) {
        if (sendOffset < sendLen) {
            if (!sendTcpData() || sendOffset < sendLen)
                return;
        }
        if (fromPeer->deqEntry(recvBuf) != 1)
            return;
        A2aPacketHeader h = readA2aHeader(recvBuf);
        if ((h.kind != KIND_DATA && h.kind != KIND_DLINK_DATA) || !loadPeerData(h))
            return;
    }
}

void QK_SOCKETTCP::takePeerPacket()
{
    A2aPacketHeader h = readA2aHeader(recvBuf);
    if (h.kind == KIND_DATA || h.kind == KIND_DLINK_DATA) {
        if (!loadPeerData(h))
            return;
        if (!sendTcpData())
            apply(ConnectionEvent::LocalFailed);
        else
            idleSince = std::chrono::steady_clock::now();
        return;
    }
    if (!isDisconnectRequest(h))
        return;   // anything else is ignored
    if ((h.flowFlags & A2A_FLOW_RESET) != 0)
        apply(ConnectionEvent::PeerReset);
    else if ((h.flowFlags & A2A_FLOW_HALF_CLOSE) != 0)
        apply(ConnectionEvent::PeerHalfClose);
    else
        apply(ConnectionEvent::PeerEnd);
}

void QK_SOCKETTCP::relayPass(bool reportFull)
{
    if (peerResetNow()) {
        flushForReset();
        apply(ConnectionEvent::PeerReset);
        return;
    }
    // A CONNECT_NG after an early CONNECT_OK (a forward host still being connected).
    if (replyState == REPLY_CONNECT_NG) {
        apply(ConnectionEvent::ConnectNg);
        return;
    }

    // 1. From the TCP connection, while toPeer has room. A full toPeer
    // (the peer's reader pauses) leaves the bytes to the system, whose
    // window then holds the local sender back.
    const ConnectionState now = connState;
    if (now == ConnectionState::Open || now == ConnectionState::PeerFinished) {
        if (toPeer->count.load() < QUE_SLOT_COUNT - SOCKETTCP_CONTROL_RESERVE) {
            fullReported = false;
            for (int chunk = 0; chunk < SOCKETTCP_CHUNKS_PER_PASS; ++chunk) {
                recvLen = SOCKETTCP_RECV_CHUNK;
                if (!recvTcpData()) {
                    if (recvError != 0)
                        apply(ConnectionEvent::LocalFailed);
                    else
                        apply(peerHalfClose == 1 ? ConnectionEvent::LocalFin : ConnectionEvent::LocalClose);
                    if (hasEnded(connState))
                        return;
                    break;
                }
                if (recvLen <= 0)
                    break;
                // Built in recvBuf: packetBuf may still hold bytes for the
                // local end.
                A2aPacketHeader h = ownHeader(isMainLink ? KIND_DATA : KIND_DLINK_DATA);
                h.payloadSize = static_cast<uint16_t>(recvLen);
                if (recvUrgent) {
                    h.flowFlags = A2A_FLOW_URGENT;
                    trace("PORT%d urgent byte to the peer\n", port);
                }
                std::memmove(recvBuf + A2A_HEADER_SIZE, recvBuf, static_cast<size_t>(recvLen));
                writeA2aHeader(recvBuf, h);
                toPeer->enqEntry(A2A_HEADER_SIZE + static_cast<uint32_t>(recvLen), recvBuf);
                idleSince = std::chrono::steady_clock::now();
                // A short chunk emptied the socket, unless it was the urgent
                // byte or stopped in front of it.
                if ((recvLen < SOCKETTCP_RECV_CHUNK && !recvUrgent && !atUrgentMark()) ||
                    toPeer->count.load() >= QUE_SLOT_COUNT - SOCKETTCP_CONTROL_RESERVE)
                    break;
            }
        } else {
            if (reportFull && !fullReported)
                trace("PORT%d A2ASEND QUE FULL\n", port);   // once while it stays full
            fullReported = true;
            // Not read meanwhile: a reset of the local end shows only here.
            if (pendingError() != 0) {
                apply(ConnectionEvent::LocalFailed);
                return;
            }
        }
    } else if (pendingError() != 0) {
        apply(ConnectionEvent::LocalFailed);   // a reset after the FIN: recv no longer tells
        return;
    }

    // 2. Towards the TCP connection: the rest of the last packet, else a
    // packet from the peer; a second one when the first went out whole.
    for (int packet = 0; packet < SOCKETTCP_CHUNKS_PER_PASS; ++packet) {
        const ConnectionState before = connState;
        if (sendOffset < sendLen) {
            if (!sendTcpData()) {
                apply(ConnectionEvent::LocalFailed);
                return;
            }
        } else if (fromPeer->deqEntry(recvBuf) == 1) {
            takePeerPacket();
            if (hasEnded(connState))
                return;
        } else {
            break;
        }
        // The local reader pauses, or the packet changed the connection's
        // state (an end): the rest waits for the next pass.
        if (sendOffset < sendLen || connState != before)
            break;
    }

    // 3. A half-open connection whose local end has taken everything and
    // sends nothing more ends after a while. Bytes of the local end that
    // wait (unread here, or queued towards the peer) are no idleness: the
    // peer's reader may pause while the local end still sends.
    if (connState == ConnectionState::PeerFinished && idleHalfOpenMs > 0) {
        auto t = std::chrono::steady_clock::now();
        u_long left = 0;
        u_long waiting = 0;
        if (toPeer->count.load() > 0) {
            idleSince = t;
        } else if (ioctlsocket(sock.load(), FIONWRITE, &left) != 0 ||
                   ioctlsocket(sock.load(), FIONREAD, &waiting) != 0) {
            apply(ConnectionEvent::LocalFailed);
        } else if (left > 0 || waiting > 0) {
            idleSince = t;
        } else if (t - idleSince >= std::chrono::milliseconds(idleHalfOpenMs.load())) {
            trace("PORT%d half-open connection idle for %d ms: ended\n", port, static_cast<int>(idleHalfOpenMs));
            apply(ConnectionEvent::IdleHalfOpen);
        }
    }
}

void QK_SOCKETTCP::drainPass()
{
    if (peerResetNow()) {
        apply(ConnectionEvent::PeerReset);
        return;
    }
    SOCKET s = sock.load();
    if (sendOffset < sendLen) {
        if (!sendTcpData())
            apply(ConnectionEvent::LocalFailed);
        return;   // the rest first
    }
    if (!sendShut) {
        shutdown(s, SD_SEND);
        sendShut = true;
    }
    // What the reader still sends has nowhere to go; it is read so that the
    // close does not reset what waits for the reader.
    int n = recv(s, reinterpret_cast<char*>(recvBuf), SOCKETTCP_RECV_CHUNK, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
        apply(ConnectionEvent::LocalFailed);
        return;
    }
    // Fails once the reader has reset: the count would stay as it was.
    u_long left = 0;
    if (ioctlsocket(s, FIONWRITE, &left) != 0)
        apply(ConnectionEvent::LocalFailed);
    else if (left == 0)
        apply(ConnectionEvent::Delivered);
}

void QK_SOCKETTCP::pauseBetweenPasses()
{
    if (connState == ConnectionState::Draining) {
        // A quick reader has it all (and the FIN) within a millisecond or
        // two: the pause grows from 1 ms to that of a relay pass.
        sleepFor(drainPause);
        drainPause = std::min<std::chrono::milliseconds>(drainPause * 2, kRelayPause);
        return;
    }
    // Passes start 20 ms apart, the time of this one's work included, so the
    // pace does not drift; one that ran late pauses in full.
    auto now = std::chrono::steady_clock::now();
    relayDue += kRelayPause;
    if (relayDue <= now)
        relayDue = now + kRelayPause;
    std::this_thread::sleep_until(relayDue);
}

void QK_SOCKETTCP::relayConnection(bool reportFull)
{
    relayDue = std::chrono::steady_clock::now();
    idleSince = relayDue;
    sendLen = 0;
    sendOffset = 0;
    sendShut = false;
    while (connState != ConnectionState::Closed) {
        if (stopFlag == 1) {
            apply(stopEvent);
            break;
        }
        if (connState == ConnectionState::Draining)
            drainPass();
        else
            relayPass(reportFull);
        if (connState != ConnectionState::Closed)
            pauseBetweenPasses();
    }
}

int QK_SOCKETTCP::threadProc(QK_SOCKETTCP* self)
{
    trace("スレッド開始 port=%d\n", self->port);
    if (self->role == SOCKET_ROLE_CLIENT)
        self->executeClient();
    else if (self->role == SOCKET_ROLE_SERVER)
        self->executeServer();
    else
        trace("スレッド起動失敗：サーバ・クライアント種別が設定されていません\n");
    trace("スレッド終了 port=%d\n", self->port);
    self->threadEnded();
    return 0;
}

int QK_SOCKETTCP::forwardThreadProc(QK_SOCKETTCP* self)
{
    trace("スレッド開始 port=%d\n", self->port);
    if (self->role == SOCKET_ROLE_CLIENT)
        self->executeClientOnConnect();
    else
        trace("スレッド起動失敗：サーバ・クライアント合致しません\n");
    trace("Forward スレッド終了 port=%d\n", self->port);
    self->threadEnded();
    return 0;
}

void QK_SOCKETTCP::executeServer()
{
    trace("executeServer Start:port:%d\n", port);
    running = 1;
    bool ended = false;    // the last connection ended with the peer told
    bool accepted = false; // a data link's listener that took none ends silently
    for (;;) {
        if (stopFlag == 1)
            break;
        if (!waitForRequestRoom())
            break;
        ended = false;
        if (!acceptClient()) {
            if (stopFlag == 1)
                break;
            if (!isMainLink)
                break;
            state = SOCKET_STATE_IDLE;
            queueDisconnectRequest();
            sleepFor(kAcceptRetryPause); // an accept that keeps failing at once
            continue;
        }
        setNonBlocking();
        // A client that reset before a byte (a port scan, a health check)
        // is not announced: it would cost the peer a connect for nothing. A
        // FIN before a byte may be a half-close (a request of none, then the
        // answer read): it is carried like any other.
        if (isMainLink && localEndLeft() == 2) {
            trace("PORT%d accepted connection reset before a byte: dropped\n", port);
            abortConnection();
            state = SOCKET_STATE_IDLE;
            connectionId = 0;
            ended = true;
            continue;
        }
        trace("Thread:accept exec　OK:port:%d\n", port);
        accepted = true;
        if (!isMainLink)
            closeListener();   // a data link takes one connection
        replyState = REPLY_WAITING;
        connState = ConnectionState::Connecting;
        queueConnectRequest();
        fromPeer->reset();
        takesFromPeer = 1;

        while (connState == ConnectionState::Connecting) {
            if (stopFlag == 1) {
                apply(stopEvent);
                break;
            }
            if (peerResetNow()) {
                apply(ConnectionEvent::PeerReset);
                break;
            }
            int reply = replyState;
            if (reply == REPLY_CONNECT_OK) {
                trace("Thread:CONNECT_OK detect:port:%d\n", port);
                apply(ConnectionEvent::ConnectOk);
            } else if (reply == REPLY_CONNECT_NG) {
                trace("Thread:CONNECT_NG detect:port:%d\n", port);
                apply(ConnectionEvent::ConnectNg);
            } else if (isMainLink && localEndLeft() == 2) {
                // The client reset while the peer connects: the peer hears it now.
                trace("PORT%d client reset before a byte while the peer connects\n", port);
                apply(ConnectionEvent::LocalGone);
            } else {
                trace("WaitConnectPeer");
                sleepFor(kReplyPoll);
            }
        }
        if (connState == ConnectionState::Open) {
            setNonBlocking();
            trace("thread:Server port=%d start tcp rcv-send\n", port);
            relayConnection(true);
        }
        state = SOCKET_STATE_IDLE;
        ended = true;
        if (stopFlag == 1 || !isMainLink)
            break;
    }
    if (!ended && (isMainLink || accepted))
        queueDisconnectRequest();   // on the main link also when no connection was open
    closeConnection();
    running = 0;
    trace("Server Thread end:port:%d\n", port);
    state = SOCKET_STATE_IDLE;
}

void QK_SOCKETTCP::executeClient()
{
    running = 1;
    setNonBlocking();
    connState = ConnectionState::Open;
    relayConnection(false);
    trace("Client Thread:end :port:%d\n", port);
    state = SOCKET_STATE_IDLE;
    running = 0;
}

void QK_SOCKETTCP::executeClientOnConnect()
{
    connState = ConnectionState::Connecting;
    running = 1;
    sleepFor(kForwardDelay);
    int error = 0;
    int made = lookUpTarget(&error);
    if (made == 1)
        made = connectTarget(&error);
    if (made == 0) {
        trace("connect Error : %d\n", error);
        failForwardConnect(error);
    } else if (made == 1) {
        trace("executeClientOnConnect() connectOK port=%d\n", port);
        localAddress = localAddressOf(sock.load());
        state = SOCKET_STATE_CONNECTED;
        if (confirmConnect)
            queueConnectReply(port, CONNECT_OK, 0);
        apply(ConnectionEvent::ConnectOk);
        connectOutcome = SOCKETTCP_CONNECT_MADE;
        relayConnection(false);
        trace("PortForward Client Thread:end :port:%d\n", port);
    }
    takesFromPeer = 0;
    state = SOCKET_STATE_IDLE;
    running = 0;
}

bool QK_SOCKETTCP::forwardConnectGoesOn()
{
    if (stopFlag == 1) {
        apply(ConnectionEvent::Stop);
        return false;
    }
    if (peerResetNow()) {
        apply(ConnectionEvent::PeerReset);
        return false;
    }
    // The peer's end closed with nothing before it, where the peer knows no
    // half-close: its client left before a byte, and nobody waits for this
    // connect any more. A half-close, and data, wait here in their order
    // until the connect is made.
    if (isMainLink && fromPeer->deqEntryIf(recvBuf, [](const unsigned char* entry, uint32_t size) {
            if (size != A2A_HEADER_SIZE)
                return false;
            A2aPacketHeader h = readA2aHeader(entry);
            return isDisconnectRequest(h) && (h.flowFlags & A2A_FLOW_HALF_CLOSE) == 0;
        }) == 1) {
        trace("PORT%d the peer's end left before a byte: connect given up\n", port);
        apply(ConnectionEvent::PeerGone);
        return false;
    }
    return true;
}

int QK_SOCKETTCP::lookUpTarget(int* error)
{
    if (!hasTarget()) {
        *error = targetError;
        return 0;
    }
    if (targetHost[0] == '\0')
        return 1;
    HostLookup lookup;
    if (!lookup.start(targetHost, error))
        return 0;
    for (;;) {
        if (!forwardConnectGoesOn())
            return -1;
        uint32_t address = 0;
        int answer = lookup.wait(kRelayPause, &address, error);
        if (answer == 1) {
            targetAddr.sin_addr.s_addr = address;
            return 1;
        }
        if (answer == -1)
            return 0;
    }
}

int QK_SOCKETTCP::connectTarget(int* error)
{
    SOCKET s = sock.load();
    setNonBlocking();
    // Asked again until it is no longer under way: 0 (or "is connected")
    // once made, the system's error once it failed (timed out after its SYN
    // retries when nobody answers).
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int result = connect(s, reinterpret_cast<sockaddr*>(&targetAddr), sizeof targetAddr);
        int e = result == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (e == 0 || e == WSAEISCONN)
            return 1;
        bool underWay = e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEALREADY;
        if (!forwardConnectGoesOn())
            return -1;
        if (!underWay) {
            *error = e;
            return 0;
        }
        sleepFor(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kRelayPause);
    }
}

int QK_SOCKETTCP::localEndLeft()
{
    char byte;
    int n = recv(sock.load(), &byte, 1, MSG_PEEK);
    if (n > 0)
        return 0;
    if (n == 0)
        return pendingError() != 0 ? 2 : 1; // a reset behind the FIN
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : 2;
}
