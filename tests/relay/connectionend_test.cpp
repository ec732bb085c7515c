// How a relayed connection ends: the state table on its own, then the relay
// thread on real loopback TCP in the orders of events that real programs
// make (a pager that quits, a reader that half-closes while behind, a browser
// that keeps an idle connection, a reset behind a paused reader).
#include "relay/connectionstate.h"
#include "sockettcp_fixture.h"

#include <future>

namespace relaytest {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

// ----------------------------------------------------------------- the table

struct EndCase {
    const char* name;
    std::vector<E> events;
    S last;
    uint8_t someOf;  // actions taken on the way (all of them)
    uint8_t noneOf;  // actions never taken
};

void PrintTo(const EndCase& r, std::ostream* out) { *out << r.name; }

class ConnectionTable : public testing::TestWithParam<EndCase> {};

TEST_P(ConnectionTable, EventsInThisOrderEndAsTcpWould)
{
    const EndCase& r = GetParam();
    S state = S::Connecting;
    uint8_t taken = 0;
    for (E e : r.events) {
        ConnectionStep step = stepConnection(state, e);
        taken |= step.actions;
        state = step.next;
    }
    EXPECT_EQ(connectionStateName(state), std::string(connectionStateName(r.last)));
    EXPECT_EQ(taken & r.someOf, r.someOf);
    EXPECT_EQ(taken & r.noneOf, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ConnectionTable,
    testing::Values(
        EndCase{"local_fin_first", {E::ConnectOk, E::LocalFin, E::PeerHalfClose, E::Delivered}, S::Closed,
            ACTION_PASS_HALF_CLOSE | ACTION_SHUTDOWN_SEND | ACTION_CLOSE, ACTION_SEND_END | ACTION_SEND_RESET},
        EndCase{"peer_fin_first", {E::ConnectOk, E::PeerHalfClose, E::LocalFin, E::Delivered}, S::Closed,
            ACTION_PASS_HALF_CLOSE | ACTION_SHUTDOWN_SEND | ACTION_CLOSE, ACTION_SEND_END | ACTION_SEND_RESET},
        EndCase{"pager_quits_after_peer_fin", {E::ConnectOk, E::PeerHalfClose, E::LocalFailed}, S::Closed,
            ACTION_SEND_RESET | ACTION_ABORT, ACTION_SEND_END},
        EndCase{"reset_while_draining_reaches_the_peer", {E::ConnectOk, E::PeerEnd, E::LocalFailed}, S::Closed,
            ACTION_ABORT | ACTION_SEND_RESET, ACTION_CLOSE},
        EndCase{"reset_after_both_fins", {E::ConnectOk, E::LocalFin, E::PeerHalfClose, E::LocalFailed}, S::Closed,
            ACTION_ABORT | ACTION_SEND_RESET, ACTION_CLOSE | ACTION_SEND_END},
        EndCase{"peer_reset_behind_data", {E::ConnectOk, E::PeerReset}, S::Closed, ACTION_ABORT,
            ACTION_SEND_RESET | ACTION_SEND_END},
        EndCase{"idle_half_open", {E::ConnectOk, E::PeerHalfClose, E::IdleHalfOpen}, S::Closed,
            ACTION_SEND_END | ACTION_CLOSE, ACTION_SEND_RESET},
        EndCase{"idle_only_once_the_peer_finished", {E::ConnectOk, E::IdleHalfOpen}, S::Open, 0, 0xff},
        EndCase{"fin_to_a_peer_without_half_close", {E::ConnectOk, E::LocalClose, E::Delivered}, S::Closed,
            ACTION_SEND_END | ACTION_CLOSE, ACTION_PASS_HALF_CLOSE},
        EndCase{"connect_ng_resets", {E::ConnectNg}, S::Closed, ACTION_ABORT | ACTION_DROP_TO_PEER,
            ACTION_CLOSE | ACTION_SEND_END | ACTION_SEND_RESET},
        EndCase{"connect_ng_after_ok_resets", {E::ConnectOk, E::ConnectNg}, S::Closed,
            ACTION_ABORT | ACTION_DROP_TO_PEER, ACTION_CLOSE | ACTION_SEND_END | ACTION_SEND_RESET},
        EndCase{"connect_ng_after_the_clients_fin_resets", {E::ConnectOk, E::LocalFin, E::ConnectNg}, S::Closed,
            ACTION_ABORT | ACTION_DROP_TO_PEER, ACTION_CLOSE | ACTION_SEND_END},
        EndCase{"stop_while_connecting_resets_both", {E::Stop}, S::Closed, ACTION_ABORT | ACTION_SEND_RESET,
            ACTION_CLOSE | ACTION_SEND_END},
        EndCase{"stop_while_open_resets_both", {E::ConnectOk, E::Stop}, S::Closed, ACTION_ABORT | ACTION_SEND_RESET,
            ACTION_CLOSE | ACTION_SEND_END | ACTION_SHUTDOWN_SEND},
        EndCase{"stop_after_the_peers_fin_resets_both", {E::ConnectOk, E::PeerHalfClose, E::Stop}, S::Closed,
            ACTION_ABORT | ACTION_SEND_RESET, ACTION_CLOSE | ACTION_SEND_END},
        EndCase{"stop_while_draining_resets", {E::ConnectOk, E::PeerEnd, E::Stop}, S::Closed, ACTION_ABORT,
            ACTION_CLOSE},
        EndCase{"finish_while_open_ends_as_the_peer_would", {E::ConnectOk, E::Finish}, S::Closed,
            ACTION_SEND_END | ACTION_CLOSE, ACTION_ABORT | ACTION_SEND_RESET},
        EndCase{"finish_while_draining_tells_nothing_more", {E::ConnectOk, E::PeerEnd, E::Finish}, S::Closed,
            ACTION_CLOSE, ACTION_SEND_END | ACTION_ABORT}));

// Whatever has happened, a stop, a reset from either end and a failure of
// the local connection each end it; nothing is left half-way.
TEST(ConnectionTableEnds, EveryLiveStateEndsOnStopAndOnEitherReset)
{
    for (S s : {S::Connecting, S::Open, S::LocalFinished, S::PeerFinished, S::Draining}) {
        SCOPED_TRACE(connectionStateName(s));
        EXPECT_EQ(stepConnection(s, E::Stop).next, S::Closed);
        ConnectionStep reset = stepConnection(s, E::PeerReset);
        EXPECT_EQ(reset.next, S::Closed);
        EXPECT_NE(reset.actions & ACTION_ABORT, 0);
        if (carriesBytes(s)) {
            ConnectionStep failed = stepConnection(s, E::LocalFailed);
            EXPECT_EQ(failed.next, S::Closed);
            EXPECT_NE(failed.actions & ACTION_ABORT, 0);
            // The peer hears of it in every state, also once both ends sent their FIN.
            EXPECT_NE(failed.actions & ACTION_SEND_RESET, 0);
        }
        // Stopped half-way: an error at the local end, never a FIN.
        ConnectionStep stopped = stepConnection(s, E::Stop);
        EXPECT_NE(stopped.actions & ACTION_ABORT, 0);
        EXPECT_EQ(stopped.actions & (ACTION_CLOSE | ACTION_SHUTDOWN_SEND), 0);
        // The forward host refused: the client's connection is reset.
        if (s != S::Draining) {
            ConnectionStep refused = stepConnection(s, E::ConnectNg);
            EXPECT_EQ(refused.next, S::Closed);
            EXPECT_NE(refused.actions & ACTION_ABORT, 0);
            EXPECT_EQ(refused.actions & ACTION_CLOSE, 0);
        }
    }
    for (int e = 0; e <= static_cast<int>(E::Stop); ++e)
        EXPECT_EQ(stepConnection(S::Closed, static_cast<E>(e)).actions, ACTION_NONE);
}

// --------------------------------------------------------------- the relay

class ConnectionEnd : public SocketTcp {
protected:
    // An accepted connection with its peer's CONNECT_OK: the relay runs.
    SOCKET acceptedAndOk(int port)
    {
        SOCKET c = connectAndExpectRequest(port);
        s_->replyState = REPLY_CONNECT_OK;
        EXPECT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Open; }));
        return c;
    }
    void putDisconnect(uint16_t flags)
    {
        A2aPacketHeader h = makeA2aHeader();
        h.kind = KIND_CONTROL;
        h.code = DISCONNECT_REQUEST;
        h.flowFlags = flags;
        ASSERT_TRUE(waitUntil([&] { return s_->fromPeer->enqEntry(A2A_HEADER_SIZE, &h) == 1; }));
    }
    void putAll(const std::vector<unsigned char>& bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += A2A_MAX_PAYLOAD)
            ASSERT_TRUE(putData(*s_->fromPeer, KIND_DATA, bytes.data() + at,
                                std::min<size_t>(A2A_MAX_PAYLOAD, bytes.size() - at)));
    }
    // The next packet of toPeer that is not data.
    Taken nextControl(std::chrono::milliseconds limit = 10s)
    {
        Taken t;
        while (takePacket(*s_->toPeer, &t, limit) && t.header.kind == KIND_DATA) {
        }
        return t;
    }
    // The listener asks for the next connection within `limit`.
    bool servesNext(int port, std::chrono::milliseconds limit)
    {
        SOCKET next = client(port);
        Taken t;
        while (takePacket(*s_->toPeer, &t, limit)) {
            if (t.header.code == CONNECT_REQUEST)
                return next != INVALID_SOCKET;
        }
        return false;
    }
    static void resetClose(SOCKET c)
    {
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        closesocket(c);
    }
};

// An end that sends its FIN while it is behind in reading gets every byte
// exact: the half-close is not built over bytes still waiting for it.
TEST_F(ConnectionEnd, HalfCloseWhileBehindInReadingAltersNoByte)
{
    s_->peerHalfClose = 1;
    SOCKET local = connectOutward(s_.get(), 4096, 4096);
    ASSERT_NE(local, INVALID_SOCKET);
    s_->startThread();
    const auto down = randomBytes(600 * 1024, 31);
    auto feeder = std::async(std::launch::async, [&] { putAll(down); });
    // Behind: the relay holds part of a packet that the reader has no room for.
    ASSERT_TRUE(waitUntil([&] { return s_->fromPeer->count.load() == QUE_SLOT_COUNT; }));
    shutdown(local, SD_SEND);
    Taken t = nextControl();
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
    EXPECT_EQ(t.header.flowFlags, A2A_FLOW_HALF_CLOSE);
    std::vector<unsigned char> got = readExactly(local, down.size());
    feeder.get();
    EXPECT_EQ(got.size(), down.size());
    EXPECT_EQ(hashOf(got), hashOf(down));
}

// A pager that quits: the far end has finished, the relay has handed the
// reader its last bytes and its FIN, and the reader closes without reading
// them. The connection ends at once at both ends and the next is served.
TEST_F(ConnectionEnd, ReaderThatQuitsAfterThePeersEndFreesTheListenerAtOnce)
{
    for (uint16_t peerEnd : {A2A_FLOW_HALF_CLOSE, uint16_t{0}}) {
        SCOPED_TRACE(peerEnd ? "after the peer's half-close" : "after the peer's end");
        s_->teardown();
        s_ = std::make_unique<QK_SOCKETTCP>();
        s_->initSocket();
        s_->peerHalfClose = 1;
        int port = startServer();
        SOCKET c = acceptedAndOk(port);
        int small = 4096;
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
        int large = 4 * 1024 * 1024;
        setsockopt(s_->sock.load(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&large), sizeof large);
        putAll(randomBytes(300 * 1024, 32));
        putDisconnect(peerEnd);
        ASSERT_TRUE(waitUntil([&] { return s_->fromPeer->count.load() == 0; }));
        std::this_thread::sleep_for(100ms);
        while (s_->toPeer->count.load() > 0) {
            Taken t;
            takePacket(*s_->toPeer, &t);
        }
        drop(c);   // bytes unread: the system resets the connection
        if (peerEnd != 0) {
            Taken t = nextControl(5s);
            EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
            EXPECT_EQ(t.header.flowFlags, A2A_FLOW_RESET);
        }
        EXPECT_TRUE(servesNext(port, 5s));
    }
}

// A reset from the peer ends the connection at once, though a reader that
// pauses still has every slot of bytes to take: the reader sees the reset,
// and nothing is told back.
TEST_F(ConnectionEnd, PeersResetEndsAtOnceBehindAPausedReader)
{
    s_->peerHalfClose = 1;
    SOCKET local = connectOutward(s_.get(), 4096, 4096);
    ASSERT_NE(local, INVALID_SOCKET);
    s_->startThread();
    auto feeder = std::async(std::launch::async, [&] { putAll(randomBytes(QUE_SLOT_COUNT * A2A_MAX_PAYLOAD, 33)); });
    feeder.get();
    ASSERT_TRUE(waitUntil([&] { return s_->fromPeer->count.load() >= QUE_SLOT_COUNT - 2; }));
    const auto up = randomBytes(3 * A2A_MAX_PAYLOAD, 38);
    ASSERT_TRUE(sendAll(local, up));
    ASSERT_TRUE(waitUntil([&] { return s_->toPeer->count.load() > 0; }));
    s_->notifyPeerReset(s_->connectionId);
    EXPECT_TRUE(waitUntil([&] { return s_->running.load() == 0; }, 2s));
    // Nothing more goes to the peer, and what came from it is dropped: its
    // room is free for the next connection.
    EXPECT_EQ(s_->toPeer->count.load(), 0);
    EXPECT_EQ(s_->fromPeer->count.load(), 0);
    // What arrived before the reset is read, then the reset itself.
    char buf[65536];
    int n;
    do {
        n = recv(local, buf, sizeof buf, 0);
    } while (n > 0);
    EXPECT_EQ(n, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// A reset of the local end is told to the peer marked as one, behind the
// bytes read before it, and the relay ends at once.
TEST_F(ConnectionEnd, LocalResetIsToldToThePeerBehindTheBytesBefore)
{
    s_->peerHalfClose = 1;
    SOCKET local = connectOutward(s_.get());
    ASSERT_NE(local, INVALID_SOCKET);
    s_->startThread();
    const auto up = randomBytes(5000, 34);
    ASSERT_TRUE(sendAll(local, up));
    std::this_thread::sleep_for(100ms);
    resetClose(local);
    std::erase(clients_, local);
    std::vector<unsigned char> arrived;
    Taken t;
    while (takePacket(*s_->toPeer, &t) && t.header.kind == KIND_DATA)
        arrived.insert(arrived.end(), t.payload(), t.payload() + t.header.payloadSize);
    EXPECT_EQ(arrived, up);
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
    EXPECT_EQ(t.header.flowFlags, A2A_FLOW_RESET);
    EXPECT_EQ(s_->resetsQueued.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return s_->running.load() == 0; }, 2s));
}

// A local end that resets while the relay reads nothing from it (the queue
// towards the peer is full: the peer's reader pauses) is seen at once all
// the same, and the reset is queued behind the data.
TEST_F(ConnectionEnd, LocalResetIsSeenWhileNothingIsReadFromIt)
{
    int port = startServer();
    SOCKET c = acceptedAndOk(port);
    const auto up = randomBytes(2 * QUE_SLOT_COUNT * A2A_MAX_PAYLOAD, 37);
    u_long on = 1;
    ioctlsocket(c, FIONBIO, &on);
    send(c, reinterpret_cast<const char*>(up.data()), static_cast<int>(up.size()), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return s_->toPeer->count.load() >= QUE_SLOT_COUNT - SOCKETTCP_CONTROL_RESERVE; }));
    resetClose(c);
    std::erase(clients_, c);
    EXPECT_TRUE(waitUntil([&] { return s_->resetsQueued.load() == 1; }, 2s));
    EXPECT_TRUE(waitUntil([&] { return s_->connectionState() != ConnectionState::Open; }, 2s));
    EXPECT_EQ(s_->fromPeer->count.load(), 0);
}

// A half-open connection (the far end finished, as a web server does when
// its keep-alive runs out) whose local end has taken everything and sends
// nothing ends after the idle time; one whose local end still sends does not.
TEST_F(ConnectionEnd, IdleHalfOpenConnectionEndsAndASendingOneStays)
{
    s_->peerHalfClose = 1;
    s_->idleHalfOpenMs = 400;
    int port = startServer();
    SOCKET c = acceptedAndOk(port);
    putAll(randomBytes(2000, 35));
    putDisconnect(A2A_FLOW_HALF_CLOSE);
    EXPECT_EQ(readAll(c).size(), 2000u);   // then the FIN
    // Still sending: an upload after an early answer.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sendAll(c, randomBytes(10, 36 + i)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(s_->connectionState(), ConnectionState::PeerFinished);
    // Then idle: the connection ends, the peer hears of it, the next is served.
    Taken t = nextControl(3s);
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
    EXPECT_EQ(t.header.flowFlags, 0);
    EXPECT_TRUE(servesNext(port, 3s));
}

// The local end still sends while the peer's reader pauses (nothing is read
// from the local end meanwhile: the queue towards the peer is full). That is
// no idleness: the connection stays, and every byte goes on later.
TEST_F(ConnectionEnd, HalfOpenConnectionWhoseBytesWaitForThePeerIsNotIdle)
{
    s_->peerHalfClose = 1;
    s_->idleHalfOpenMs = 300;
    int port = startServer();
    SOCKET c = acceptedAndOk(port);
    putDisconnect(A2A_FLOW_HALF_CLOSE);
    EXPECT_TRUE(readAll(c).empty());   // the FIN
    const auto up = randomBytes(2 * QUE_SLOT_COUNT * A2A_MAX_PAYLOAD, 39);
    auto sender = std::async(std::launch::async, [&] { return sendAll(c, up); });
    ASSERT_TRUE(waitUntil(
        [&] { return s_->toPeer->count.load() >= QUE_SLOT_COUNT - SOCKETTCP_CONTROL_RESERVE; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s_->connectionState(), ConnectionState::PeerFinished);
    std::vector<unsigned char> arrived;
    Taken t;
    while (arrived.size() < up.size() && takePacket(*s_->toPeer, &t, 5s) && t.header.kind == KIND_DATA)
        arrived.insert(arrived.end(), t.payload(), t.payload() + t.header.payloadSize);
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(hashOf(arrived), hashOf(up));
}

// A CONNECT_NG after an early CONNECT_OK (the forward host could not be
// reached after all) ends the connection the relay already carries.
TEST_F(ConnectionEnd, ConnectNgAfterAnEarlyOkEndsTheRelayedConnection)
{
    int port = startServer();
    SOCKET c = acceptedAndOk(port);
    s_->replyState = REPLY_CONNECT_NG;
    EXPECT_TRUE(readAll(c).empty());
    EXPECT_TRUE(servesNext(port, 3s));
}

// The forward host refused: the client sees a reset whatever it was told
// (nothing yet, or an early CONNECT_OK) and whatever it sent (an upload,
// its FIN); what it sent goes nowhere.
struct RefusedCase {
    const char* name;
    bool earlyOk;
    size_t upload;
    bool fin;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class ConnectionRefused : public ConnectionEnd, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ConnectionRefused, ClientSeesAReset)
{
    const RefusedCase& r = GetParam();
    s_->peerHalfClose = 1;
    int port = startServer();
    SOCKET c = r.earlyOk ? acceptedAndOk(port) : connectAndExpectRequest(port);
    if (r.upload > 0) {
        ASSERT_TRUE(sendAll(c, randomBytes(r.upload, 61)));
        ASSERT_TRUE(waitUntil([&] { return s_->toPeer->count.load() > 0; }));
    }
    if (r.fin)
        shutdown(c, SD_SEND);
    s_->replyState = REPLY_CONNECT_NG;
    EXPECT_TRUE(endsWithReset(c));
    EXPECT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Closed; }));
    EXPECT_EQ(s_->toPeer->count.load(), 0) << "what the client sent is dropped, the peer is told nothing";
    EXPECT_TRUE(servesNext(port, 3s));
}

INSTANTIATE_TEST_SUITE_P(Refused, ConnectionRefused,
                         testing::Values(RefusedCase{"before_any_answer", false, 0, false},
                                         RefusedCase{"after_early_ok", true, 0, false},
                                         RefusedCase{"after_early_ok_and_an_upload", true, 100000, false},
                                         RefusedCase{"after_early_ok_upload_and_fin", true, 30000, true}));

// A reset of the local end after the connection has ended towards the peer
// (both FINs passed, the last bytes still waiting for a reader that does not
// read) reaches a peer that names its connections at once; an older peer,
// which could take it for its next connection, is not told.
TEST_F(ConnectionEnd, ResetWhileDrainingReachesAPeerThatNamesItsConnections)
{
    for (int32_t halfClose : {1, 0}) {
        SCOPED_TRACE(halfClose == 1 ? "peer names its connections" : "older peer");
        s_ = std::make_unique<QK_SOCKETTCP>();
        s_->initSocket();
        s_->peerHalfClose = halfClose;
        SOCKET local = connectOutward(s_.get(), 4096, 4096);
        ASSERT_NE(local, INVALID_SOCKET);
        s_->connectionId = 77;
        s_->startThread();
        putAll(randomBytes(12000, 62));
        putDisconnect(0);
        ASSERT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Draining; }));
        Taken t = nextControl();
        EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
        EXPECT_EQ(t.header.flowFlags, 0); // the answer to the peer's end
        resetClose(local);
        EXPECT_TRUE(waitUntil([&] { return s_->running.load() == 0; }, 1s));
        if (halfClose == 1) {
            t = nextControl(1s);
            EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
            EXPECT_EQ(t.header.flowFlags, A2A_FLOW_RESET);
            EXPECT_EQ(t.header.connectionId, 77u);
        }
        EXPECT_EQ(s_->toPeer->count.load(), 0);
        s_->teardown();
    }
}

} // namespace
} // namespace relaytest
