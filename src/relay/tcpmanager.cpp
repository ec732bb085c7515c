/*
 * Formats event-log lines of kind "EV" into a 100-byte buffer, shortening a host name that would
 * not fit, and implements QK_TCPMANAGER. The manager makes each link's socket object on first use
 * and hands every new one the current half-close setting. A connect request prepares the main
 * socket and starts its forward thread through connectInThread, which notes the log line the
 * connect still owes. reportConnects, called every stream tick, then writes that line once the
 * thread posts an outcome. The data-link entry points do nothing here; the FTP subclass gives them
 * a body.
 */
#include "relay/tcpmanager.h"

#include "foundation/eventlog.h"
#include "foundation/propaty.h"
#include "platform/trace.h"
#include "relay/a2apacket.h"
#include "relay/socketerror.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Size of every log buffer, terminator included; fitted works out the room a host may take from
// this same size.
constexpr size_t kLogBufferSize = 100;

void writeEvent(const char* text) { QK_EVENTLOG::getInstance()->writeLog(LOG_EV, text); }

// The longest start of text of at most limit bytes that ends on a whole
// UTF-8 character.
size_t wholeCharacters(const char* text, size_t limit)
{
    // Walks back while the byte at n is a UTF-8 continuation byte (10xxxxxx), so the cut lands
    // just before a lead byte. Example: "a\xC3\xA9" with limit 2 finds a continuation byte at 2
    // and returns 1, keeping "a". text[limit] must be readable; fitted only passes a limit below
    // strlen(text).
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Fits text into the room left by the format, shortening it with "...".
std::string fitted(const char* format, const char* text, int number)
{
    char probe[kLogBufferSize];
    // Formatting with an empty host measures the fixed part. snprintf returns the full length even
    // when it truncates, so a format that is already too long gives 0 room.
    int fixed = std::snprintf(probe, sizeof probe, format, "", number);
    // Room is 99 minus the fixed bytes. Example: a fixed part of 40 leaves 59, so a 70-byte host
    // becomes 56 bytes plus "..." (less if the cut would split a character).
    size_t room = fixed < 0 || static_cast<size_t>(fixed) >= kLogBufferSize - 1
                      ? 0
                      : kLogBufferSize - 1 - static_cast<size_t>(fixed);
    size_t length = std::strlen(text);
    if (length <= room)
        return text;
    constexpr size_t kEllipsis = 3;
    // With fewer than three bytes of room the host is dropped entirely rather than shown as a bare
    // ellipsis.
    if (room < kEllipsis)
        return std::string();
    return std::string(text, wholeCharacters(text, room - kEllipsis)) + "...";
}

} // namespace

void tcpLog(const char* format, int number)
{
    char buffer[kLogBufferSize];
    // The format must take one int; a line longer than 99 bytes is cut by snprintf.
    std::snprintf(buffer, sizeof buffer, format, number);
    writeEvent(buffer);
}

void tcpLogHost(const char* format, const char* host, int number)
{
    char buffer[kLogBufferSize];
    // A null host counts as empty. The format must take %s and then %d, because fitted probes it
    // with the arguments in that order.
    std::string shortHost = fitted(format, host ? host : "", number);
    std::snprintf(buffer, sizeof buffer, format, shortHost.c_str(), number);
    writeEvent(buffer);
}

void tcpLogWord(const char* format, const char* word, int number)
{
    // Same shortening rule applied to a short word such as "OK" or a reply number.
    tcpLogHost(format, word, number);
}

QK_TCPMANAGER::QK_TCPMANAGER(int portNumber) : port(portNumber), listenError(0)
{
    std::memcpy(tag, "QK_TCPMANAGER", sizeof tag);
    // Sets both socket pointers to null and picks the role; this must come before any
    // getMainSocket. The qualified call runs this class's version.
    QK_TCPMANAGER::resetSockets();
}

QK_TCPMANAGER::~QK_TCPMANAGER()
{
    if (mainSocket) {
        mainSocket->teardown();
        delete mainSocket;
        mainSocket = nullptr;
    }
    if (dataLinkSocket) {
        dataLinkSocket->teardown();
        delete dataLinkSocket;
        dataLinkSocket = nullptr;
    }
}

void QK_TCPMANAGER::resetSockets()
{
    mainSocket = nullptr;
    dataLinkSocket = nullptr;
    // A non-zero application mode gives SOCKET_ROLE_SERVER, otherwise SOCKET_ROLE_CLIENT; a
    // missing property object also counts as client.
    role = thePropaty && thePropaty->getAppMode() != 0 ? SOCKET_ROLE_SERVER : SOCKET_ROLE_CLIENT;
}

QK_SOCKETTCP* QK_TCPMANAGER::newSocket(int32_t mainLink)
{
    QK_SOCKETTCP* s = new QK_SOCKETTCP();
    s->initSocket();
    s->isMainLink = mainLink;
    // Copies the manager's current half-close setting. Only the server role gets the idle
    // half-open limit.
    s->peerHalfClose = peerHalfClose;
    if (role == SOCKET_ROLE_SERVER)
        s->idleHalfOpenMs = SOCKETTCP_IDLE_HALF_OPEN_MS;
    return s;
}

QK_SOCKETTCP* QK_TCPMANAGER::getMainSocket()
{
    // Made on first use and reused until closeSocket, or a failed startServer, deletes it and
    // nulls the pointer.
    if (!mainSocket)
        mainSocket = newSocket(1);
    return mainSocket;
}

QK_SOCKETTCP* QK_TCPMANAGER::getDataLinkSocket()
{
    if (!dataLinkSocket)
        dataLinkSocket = newSocket(0);
    return dataLinkSocket;
}

void QK_TCPMANAGER::setPeerHalfClose(int32_t on)
{
    // Stored for sockets made later, and pushed now to any socket that already exists.
    peerHalfClose = on;
    if (mainSocket)
        mainSocket->peerHalfClose = on;
    if (dataLinkSocket)
        dataLinkSocket->peerHalfClose = on;
}

void QK_TCPMANAGER::closeSocket(QK_SOCKETTCP*& socketObject)
{
    if (!socketObject)
        return;
    // Role, state and port are read before the socket is stopped and torn down, so the log line
    // describes the socket as it was.
    bool listened = socketObject->role == SOCKET_ROLE_SERVER;
    bool connected = socketObject->state == SOCKET_STATE_CONNECTED;
    int logPort = listened ? socketObject->boundPort : socketObject->port;
    socketObject->stopThread();
    // A client socket that never connected is closed without a log line.
    if (listened || connected)
        tcpLog("TCP切断: ポート番号=%d", logPort);
    socketObject->teardown();
    delete socketObject;
    // The pointer is taken by reference, so the manager's own member becomes null and the next
    // getter makes a fresh object.
    socketObject = nullptr;
}

void QK_TCPMANAGER::deliverReply(QK_SOCKETTCP* socketObject, int reply)
{
    if (!socketObject)
        return;
    char word[16];
    // Only CONNECT_OK and CONNECT_NG change replyState. The log shows "OK", "NG" or the number
    // itself; 16 bytes hold any int.
    if (reply == CONNECT_OK) {
        socketObject->replyState = REPLY_CONNECT_OK;
        std::snprintf(word, sizeof word, "OK");
    } else if (reply == CONNECT_NG) {
        socketObject->replyState = REPLY_CONNECT_NG;
        std::snprintf(word, sizeof word, "NG");
    } else {
        // An unknown answer changes nothing; the log shows its number.
        std::snprintf(word, sizeof word, "%d", reply);
    }
    tcpLogWord("TCP接続応答(%s): ポート番号=%d", word, socketObject->boundPort);
}

int QK_TCPMANAGER::connectInThread(QK_SOCKETTCP* socketObject, const char* host, int logPort,
                                   const char* madeFormat)
{
    const char* h = host ? host : "";
    // The pending-log slot is chosen by link: any socket other than dataLinkSocket uses owedMain.
    OwedLine& owed = socketObject == dataLinkSocket ? owedDataLink : owedMain;
    // Cleared first, so an attempt that fails at once leaves nothing for reportConnect to log
    // later.
    owed.madeFormat = nullptr;
    if (!socketObject->hasTarget()) {
        socketObject->connectClient();   // fails at once, without a lookup
        // The error is saved before logging, because the log write may overwrite the last error,
        // and is restored afterwards for the caller to read.
        int error = WSAGetLastError();
        tcpLogHost("TCP接続失敗: %s ポート番号=%d", h, logPort);
        WSASetLastError(error); // the stream answers with this one
        return 0;
    }
    // The argument is true only when no line is owed, which is when the forward thread is asked to
    // confirm its own connect.
    socketObject->executeSocketOnConnect(madeFormat == nullptr);
    if (madeFormat != nullptr) {
        owed.madeFormat = madeFormat;
        owed.logPort = logPort;
        // The host is copied (cut to the slot's size) so the later log line does not depend on the
        // caller's string.
        std::snprintf(owed.host, sizeof owed.host, "%s", h);
    }
    return 1;
}

void QK_TCPMANAGER::reportConnects()
{
    // Main link first, then the data link; each slot is logged at most once per connect.
    reportConnect(mainSocket, owedMain);
    reportConnect(dataLinkSocket, owedDataLink);
}

void QK_TCPMANAGER::reportConnect(QK_SOCKETTCP* socketObject, OwedLine& owed)
{
    if (socketObject == nullptr || owed.madeFormat == nullptr)
        return;
    // exchange(0) reads and clears the outcome in one step, so a finished connect is logged only
    // once; 0 means it is still under way.
    int outcome = socketObject->connectOutcome.exchange(0);
    if (outcome == 0)
        return;
    // Any non-zero outcome other than SOCKETTCP_CONNECT_MADE is logged with the failure line.
    const char* format = outcome == SOCKETTCP_CONNECT_MADE ? owed.madeFormat : "TCP接続失敗: %s ポート番号=%d";
    tcpLogHost(format, owed.host, owed.logPort);
    // Later outcomes are ignored until the next connectInThread fills the slot again.
    owed.madeFormat = nullptr;
}

void QK_TCPMANAGER::startServer()
{
    // Only the server role listens; for a client this does nothing.
    if (role != SOCKET_ROLE_SERVER)
        return;
    QK_SOCKETTCP* s = getMainSocket();
    if (s->createServer(port)) {
        listenError = 0;
        s->startThread();
        tcpLog("サーバソケット作成: ポート番号=%d ", port);
        return;
    }
    listenError = WSAGetLastError();
    // A failure that left no error code is recorded as WSAEINVAL, so listenError is non-zero
    // whenever the listener failed (0 means none).
    if (listenError == 0)
        listenError = WSAEINVAL;
    // Nothing listens: no socket is left to close or to show.
    s->teardown();
    delete s;
    mainSocket = nullptr;
    char line[kLogBufferSize];
    // The line is cut at 99 bytes if the error text is long.
    std::snprintf(line, sizeof line, "サーバソケット作成失敗: ポート番号=%d %s(%d)", port,
                  socketErrorText(listenError), static_cast<int>(listenError));
    writeEvent(line);
}

// The base manager has only the main link to close.
void QK_TCPMANAGER::closeAll() { closeSocket(mainSocket); }

int QK_TCPMANAGER::notifyTcpConnectRequest(int portNumber, const char* host, uint32_t connection)
{
    trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", portNumber);
    QK_SOCKETTCP* s = getMainSocket();
    s->prepareClient(portNumber, host, connection);
    const char* h = host ? host : "";
    // Exact match on these three spellings only; "Localhost" or "::1" go down the outside-host
    // path.
    bool local = std::strcmp(h, "localhost") == 0 || std::strcmp(h, "LOCALHOST") == 0 ||
                 std::strcmp(h, "127.0.0.1") == 0;
    // Every connect runs in the forward thread: a host that does not answer
    // (or a name server that does not) holds up nothing else. The peer hears
    // CONNECT_OK now and, when the connect fails, CONNECT_NG later; an
    // outside host's thread also confirms a connect it made.
    if (local)
        return connectInThread(s, h, portNumber, "TCP接続: %s ポート番号=%d");
    // An outside host owes no later line: it is logged as "外部" as soon as its thread starts, and
    // that thread confirms its own connect.
    int made = connectInThread(s, h, portNumber, nullptr);
    if (made == 1)
        tcpLogHost("TCP接続(外部): %s ポート番号=%d", h, portNumber);
    return made;
}

void QK_TCPMANAGER::notifyTcpConnectReply(int portNumber, int reply)
{
    trace("TCPMANAGER:notifyTcpConnectReply() port:%d, repCode:%d\n", portNumber, reply);
    deliverReply(mainSocket, reply);
}

void QK_TCPMANAGER::notifyTcpDisconnect(int portNumber)
{
    // Only a disconnect for this manager's own port stops the main socket, but the line is logged
    // for any port.
    if (portNumber == port && mainSocket)
        mainSocket->stopThread(ConnectionEvent::Finish);
    tcpLog("TCP切断: ポート番号=%d", portNumber);
}

// No listener is made; the port is announced unchanged.
int QK_TCPMANAGER::createDataLink(int portNumber) { return portNumber; }

// The data link is not served here: no socket is made and 0 is returned.
int QK_TCPMANAGER::notifyDataLinkConnectRequest(int, const char*, uint32_t) { return 0; }

void QK_TCPMANAGER::notifyDataLinkConnectReply(int, int) {}

void QK_TCPMANAGER::notifyDataLinkDisconnect(int) {}

void QK_TCPMANAGER::endUnusedDataLink() {}
