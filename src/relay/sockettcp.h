#pragma once
// One TCP endpoint of a tunnelled connection with its relay thread and the two
// packet queues between that thread and the stream layer: fromPeer (filled by
// the stream on the user-interface thread, emptied by the relay thread) and
// toPeer (the other way round).
//
// Threads: everything here runs on the user-interface thread except the
// relay thread's bodies (threadProc, forwardThreadProc and what they call).
// The words both threads touch (listenSock, sock, stopFlag, replyState,
// running, state) are atomics. The object is never destroyed while its thread
// runs: stopThread, teardown and the destructor wait for the thread's end,
// past the 2,000 ms if need be.
#include "foundation/que.h"
#include "relay/a2apacket.h"
#include "relay/connectionstate.h"
#include "relay/hostlookup.h"
#include "platform/winsock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Sent to the peer in every packet and shown by the status lamps.
enum SocketState : int32_t {
    SOCKET_STATE_IDLE = 0,
    SOCKET_STATE_ACCEPTING = 1,
    SOCKET_STATE_CONNECTED = 2,
};

enum SocketRole : int32_t {
    SOCKET_ROLE_NONE = 0,
    SOCKET_ROLE_CLIENT = 1,
    SOCKET_ROLE_SERVER = 2,
};

// The peer's answer to a CONNECT_REQUEST: waiting, then CONNECT_OK (1) or
// CONNECT_NG (2) as in relay/a2apacket.h.
enum ReplyState : int32_t {
    REPLY_WAITING = 0,
    REPLY_CONNECT_OK = 1,
    REPLY_CONNECT_NG = 2,
};

inline constexpr int SOCKETTCP_BUFFER_SIZE = 33024;
inline constexpr int SOCKETTCP_RECV_CHUNK = 10240;
// Slots of toPeer that received data never takes: a connection's own control
// packets (its half-close, then a DISCONNECT_REQUEST) always fit.
inline constexpr int SOCKETTCP_CONTROL_RESERVE = 2;
// Chunks a relay pass may take from the TCP connection, and packets it may
// give to it: the stream's tick takes one packet each 20 ms, and a pass that
// came late or found the socket short is made up in the next one.
inline constexpr int SOCKETTCP_CHUNKS_PER_PASS = 2;
// On a client application: a connection whose far end has finished and whose
// local program has taken every byte and then sends nothing for this long
// is ended (a browser's idle keep-alive connection holds its channel no longer).
inline constexpr int SOCKETTCP_IDLE_HALF_OPEN_MS = 5000;
// connectOutcome of a forward connect that was made.
inline constexpr int32_t SOCKETTCP_CONNECT_MADE = -1;

// 1 once WSAStartup succeeded (the first initSocket starts the layer).
extern int32_t socketLayerReady;
// While 1, createServer binds to 127.0.0.1 only ("-NOLOCALONLY" sets 0 before
// any socket object exists).
extern int32_t localOnly;
// A fixed public IPv4 host address. getLocalAddress connects a datagram
// socket to it, which sends nothing: it only picks the outgoing interface.
extern const char* const addressProbeTarget;

// The IPv4 address (network byte order) of the interface that leads to the
// public network; 0 when there is none.
uint32_t getLocalAddress();

class QK_SOCKETTCP {
public:
    // Writes the tag; initSocket does the rest.
    QK_SOCKETTCP();
    // Ends the thread and closes what is still open (teardown).
    ~QK_SOCKETTCP();
    QK_SOCKETTCP(const QK_SOCKETTCP&) = delete;
    QK_SOCKETTCP& operator=(const QK_SOCKETTCP&) = delete;

    void initSocket();
    // Listener on port (127.0.0.1 while localOnly, else every interface)
    // with the system's largest backlog: 1 listening, 0 failed. Ends an
    // earlier thread or socket first.
    int createServer(int port);
    // Listener on a system-chosen port at `address` (network order; every
    // interface for INADDR_ANY); port is what the packets carry, boundPort the
    // port really bound. Empties both queues.
    int createServerAnyPort(int port, uint32_t address = INADDR_ANY);
    // Relay thread: waits for one connection (state 1 meanwhile) and gives
    // it a new connection id.
    int acceptClient();
    // New socket towards host (dotted, or a name looked up when the connect
    // is made) and port: role client and fromPeer emptied. A name that cannot
    // be one (empty, too long) leaves the role and the queues as they were,
    // and the connect that follows fails. Ends an earlier thread or socket
    // first. The connection takes the id the peer named (0: none).
    void prepareClient(int port, const char* host, uint32_t connection = 0);
    // The prepared target has an address, or a name to look up.
    bool hasTarget() const;
    // Blocking lookup and connect on the calling thread: 1 connected, 0
    // failed (the socket error stays in WSAGetLastError of that thread).
    int connectClient();
    // Relay thread: writes what the system takes of packetBuf from sendOffset
    // to sendLen, without waiting; the rest stays for the next pass. 0 when
    // the send failed. With sendUrgent the last byte goes alone as urgent
    // data once every byte before it is written.
    int sendTcpData();
    // The stream: the peer's end of `connection` was reset. The relay drops
    // what waits for its local end and resets it at once.
    void notifyPeerReset(uint32_t connection);
    // The peer's reset of the connection relayed now has been reported.
    bool peerResetNow() const;
    // Where the relay's connection stands (any thread; a snapshot).
    ConnectionState connectionState() const { return connState.load(); }
    // Relay thread: one receive of at most recvLen bytes into recvBuf.
    // recvLen: bytes read, -1 nothing waiting, 0 at the end (result 0, with
    // recvError 0 for the reader's FIN, else the socket error). At the urgent
    // mark it reads the urgent byte alone and sets recvUrgent.
    int recvTcpData();
    // Starts the relay thread (threadProc) and waits up to 200 x 5 ms for it.
    void startThread();
    // The same with the forward thread (forwardThreadProc), which looks the
    // host up, connects and relays; the caller waits for none of it. A
    // failed connect is answered CONNECT_NG; a made one CONNECT_OK only with
    // `confirmMade` (where the peer hears the stream's CONNECT_OK anyway, a
    // second one would only hold the first bytes back by a tick). Where the
    // system gives no thread, the connect fails at once with WSATRY_AGAIN:
    // CONNECT_NG queued and the connection ended.
    void executeSocketOnConnect(bool confirmMade = true);
    // A relay thread still carries a connection (it connects, relays or hands
    // the last bytes to the reader): the next connection must wait for it.
    bool carriesConnection() const;
    // Asks the thread to end, closes both sockets and waits for the thread.
    // A connection still carried ends as `why` says: Stop (the stream or the
    // link is gone) resets it at both ends; Finish ends it as the peer's end does.
    void stopThread(ConnectionEvent why = ConnectionEvent::Stop);
    // Ends the thread, closes the sockets and destroys both queues.
    void teardown();

    // Thread entries and bodies.
    static int threadProc(QK_SOCKETTCP* self);
    static int forwardThreadProc(QK_SOCKETTCP* self);
    void executeServer();
    void executeClient();
    void executeClientOnConnect();
    void queueDisconnectRequest();
    void queueConnectReply(int port, int reply, int error);

    char tag[13];
    unsigned char recvBuf[SOCKETTCP_BUFFER_SIZE];
    int32_t recvLen;
    unsigned char packetBuf[SOCKETTCP_BUFFER_SIZE];
    int32_t sendLen;
    int32_t sendOffset; // bytes of packetBuf already written
    bool sendUrgent = false; // the last byte of packetBuf is urgent data
    int32_t recvError;
    bool recvUrgent = false; // recvBuf holds the urgent byte
    std::atomic<SOCKET> listenSock;
    std::atomic<SOCKET> sock;
    sockaddr_in serverAddr;
    sockaddr_in clientAddr;
    sockaddr_in targetAddr;
    int32_t isMainLink;
    int32_t role;
    int32_t port;
    int32_t boundPort;
    std::thread hThread;
    std::atomic<int32_t> stopFlag;
    std::atomic<int32_t> replyState;
    std::atomic<int32_t> running;
    std::atomic<int32_t> state;
    std::unique_ptr<QK_QUE> fromPeer;
    std::unique_ptr<QK_QUE> toPeer;
    // The connection this socket carries now, stamped on every packet it
    // queues: drawn at each accept, taken from the peer's request by a client
    // socket (0 when the peer names none).
    std::atomic<uint32_t> connectionId;
    // 1 while the relay still takes packets of the connection from fromPeer:
    // from the accept or the prepared connect until the relay ends. Packets
    // that come later have nowhere to go.
    std::atomic<int32_t> takesFromPeer;
    // Set by the stream: the peer passes half-closes on (its packets carry
    // A2A_FLOW_CREDIT). Otherwise a FIN ends the whole connection.
    std::atomic<int32_t> peerHalfClose;
    // This end's IPv4 address (network order) of the connection accepted or
    // made last: where the local program reached us, or where we reached it.
    // 0 when there is none or it could not be read.
    std::atomic<uint32_t> localAddress;
    // DISCONNECT_REQUESTs marked reset that wait in toPeer: while one does,
    // the stream may drop the data before it that the peer has no room for.
    std::atomic<int32_t> resetsQueued;
    // SOCKETTCP_IDLE_HALF_OPEN_MS where the rule applies (a client
    // application's sockets), else 0. Set before the thread starts.
    std::atomic<int32_t> idleHalfOpenMs;
    // How the forward thread's last connect went, until the manager takes it
    // for its event log: 0 nothing new, SOCKETTCP_CONNECT_MADE, else the
    // socket error of the failure.
    std::atomic<int32_t> connectOutcome;
    // The name prepareClient was given when it is not a dotted address: the
    // forward thread looks it up ("" when targetAddr holds the address).
    char targetHost[HOSTLOOKUP_NAME_SIZE];
    // The forward thread answers a connect it made (set before it starts).
    bool confirmConnect = true;

private:
    // false when no thread was made (the system gave none, or one still runs).
    bool startWith(int (*entry)(QK_SOCKETTCP*), const char* failText, const char* madeText);
    // Relays the open connection until it is closed.
    void relayConnection(bool reportFull);
    void relayPass(bool reportFull);
    // The ended connection's last bytes to the reader, then its FIN.
    void drainPass();
    // A packet taken from fromPeer into recvBuf.
    void takePeerPacket();
    // The payload of the data packet in recvBuf into packetBuf, to be sent;
    // false (with a trace) when it is dropped.
    bool loadPeerData(const A2aPacketHeader& h);
    // ACTION_DROP_TO_PEER: what this connection queued for the peer.
    void dropOwnToPeer();
    // Carries out the transition of `event` (the one place a connection's end
    // is decided).
    void apply(ConnectionEvent event);
    // Forward thread: the target's address, looked up if need be, and the
    // connect to it, each waited for in short slices. 1 connected; 0 failed
    // with the socket error in *error; -1 given up (stopped, or the peer's
    // end left), the connection already ended in the table.
    int lookUpTarget(int* error);
    int connectTarget(int* error);
    // The forward connect failed with `error`: CONNECT_NG to the peer, the
    // outcome for the manager, and the connection ended (ConnectFailed).
    void failForwardConnect(int error);
    // One look while the forward connect is under way: false once it is
    // given up (the transition applied).
    bool forwardConnectGoesOn();
    // 0 while the local end of an accepted connection is there (or has sent
    // bytes), 1 when it sent its FIN before a byte (a close or a half-close),
    // 2 when it reset.
    int localEndLeft();
    // Before a reset: what the reader takes at once of the bytes already here.
    void flushForReset();
    // Closes the connection with a reset (nothing more is delivered).
    void abortConnection();
    // The main link of a listening socket answers no peer's end.
    bool answersPeerEnd() const;
    // The next byte to read is the urgent one.
    bool atUrgentMark() const;
    void pauseBetweenPasses();
    void setNonBlocking();
    // Socket, SO_REUSEADDR, bind to address:port (network order address),
    // listen with the backlog given, kept in listenSock; 0 after the failing
    // step's trace (a socket made before it stays in listenSock).
    int openListener(uint32_t address, int portNumber, int backlog = 1);
    void queueConnectRequest();
    // Built in a buffer of its own: packetBuf may hold bytes still to write.
    void queueControl(uint16_t code, uint16_t flags = 0);
    // The next connection waits in the accept queue until toPeer has room
    // for its CONNECT_REQUEST; false when the thread is asked to stop.
    bool waitForRequestRoom();
    // A reset or error the socket holds (SO_ERROR), 0 when none.
    int pendingError() const;
    // A cleared header of this socket's link, port and connection.
    A2aPacketHeader ownHeader(uint16_t kind) const;
    // Empties fromPeer and forgets the connection. toPeer keeps what an
    // earlier connection queued last (its end): those packets name their
    // connection, and the peer must hear of that end.
    void forgetConnection();
    void closeConnection();
    void closeListener();
    bool holdsSomething() const;
    void threadEnded();
    void waitForThread();

    int32_t targetError; // why targetAddr holds no address (a failed lookup)
    std::chrono::steady_clock::time_point relayDue; // start of the next relay pass
    // The connection relayed now (written by the relay thread).
    std::atomic<ConnectionState> connState{ConnectionState::Closed};
    // How the connection ends once stopFlag is set (Stop or Finish).
    std::atomic<ConnectionEvent> stopEvent{ConnectionEvent::Stop};
    // (1 << 32) | connection, from the stream's notifyPeerReset; 0: none.
    std::atomic<uint64_t> peerResetMark{0};
    bool sendShut = false; // the FIN to the local end has gone
    bool fullReported = false; // toPeer's being full is traced once
    std::chrono::steady_clock::time_point idleSince; // last byte in either way
    std::chrono::milliseconds drainPause{1};
    alignas(8) unsigned char controlBuf[A2A_HEADER_SIZE];
    std::mutex threadMutex;
    std::condition_variable threadCv;
    bool threadDone = true;
};
