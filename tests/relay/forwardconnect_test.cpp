// Forward connects and name lookups run in the socket's own thread: a host
// that never answers, or a name server that does not, holds up nothing but
// its own connection, and ending the connection meanwhile is clean. And a
// local client already gone costs the peer nothing.
#include "relay/hostlookup.h"
#include "relay/tcpmanager.h"
#include "relay/tcpmanagerforftp.h"
#include "sockettcp_fixture.h"

#include <condition_variable>

namespace relaytest {
namespace {

// A listener whose accept queue is full: the system drops every further SYN,
// so a connect to it stays under way until its SYN retries run out.
class Unanswering {
public:
    Unanswering()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 0);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = connectLocal(port_);
    }
    ~Unanswering()
    {
        closesocket(filler_);
        closesocket(listener_);
    }
    Unanswering(const Unanswering&) = delete;
    Unanswering& operator=(const Unanswering&) = delete;
    int port() const { return port_; }
    bool full() const { return filler_ != INVALID_SOCKET; }

private:
    SOCKET listener_;
    SOCKET filler_;
    int port_ = 0;
};

// A name server that answers only when the test lets it: every lookup
// blocks until release(), then gives 127.0.0.1 (or fails with `error`).
class HeldResolver {
public:
    HeldResolver() { setHostResolver(&HeldResolver::resolve); }
    ~HeldResolver()
    {
        release();
        setHostResolver(nullptr);
    }
    void release(int error = 0)
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().released = true;
        state().error = error;
        state().cv.notify_all();
    }
    int asked()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().asked;
    }
    static void reset()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().released = false;
        state().asked = 0;
        state().error = 0;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        int asked = 0;
        int error = 0;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static int resolve(const char*, uint32_t* address)
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        ++state().asked;
        state().cv.wait(lock, [] { return state().released; });
        *address = inet_addr("127.0.0.1");
        return state().error;
    }
};

// The manager kinds and links that connect on the peer's request.
enum class Link { General, Ftp, FtpData };

struct Target {
    const char* what;
    Link link;
    const char* host;
};

const Target kTargets[] = {
    {"general channel, 127.0.0.1", Link::General, "127.0.0.1"},
    {"general channel, localhost", Link::General, "localhost"},
    {"general channel, outside host", Link::General, "Localhost"},
    {"FTP control connection", Link::Ftp, "127.0.0.1"},
    {"FTP active-mode data connection", Link::FtpData, "127.0.0.1"},
};

class ForwardConnect : public SocketTcp {
protected:
    void SetUp() override
    {
        SocketTcp::SetUp();
        propaty_->appMode = 0;
        HeldResolver::reset();
    }

    static std::unique_ptr<QK_TCPMANAGER> manager(Link link)
    {
        if (link == Link::General)
            return std::make_unique<QK_TCPMANAGER>(80);
        return std::make_unique<QK_TCPMANAGERFORFTP>();
    }
    // The request as the stream makes it; the socket object it went to.
    static int request(QK_TCPMANAGER& m, Link link, int port, const char* host, QK_SOCKETTCP** socket)
    {
        int r = link == Link::FtpData ? m.notifyDataLinkConnectRequest(port, host, 5)
                                      : m.notifyTcpConnectRequest(port, host, 5);
        *socket = link == Link::FtpData ? m.dataLinkSocket : m.mainSocket;
        return r;
    }
    static uint16_t controlKind(Link link) { return link == Link::FtpData ? KIND_DLINK_CONTROL : KIND_CONTROL; }
};

// The request returns while the connect is still under way (it can only end
// when the system's SYN retries run out, or when it is stopped); stopping
// it then leaves no thread behind and tells the peer the connection ended.
TEST_F(ForwardConnect, AConnectNobodyAnswersHoldsUpNeitherTheCallerNorTheStop)
{
    Unanswering host;
    ASSERT_TRUE(host.full());
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.what);
        auto m = manager(t.link);
        QK_SOCKETTCP* s = nullptr;
        EXPECT_EQ(request(*m, t.link, host.port(), t.host, &s), 1);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(waitUntil([&] { return s->running.load() == 1; }));
        EXPECT_EQ(s->connectionState(), ConnectionState::Connecting);
        EXPECT_TRUE(s->carriesConnection()); // the next request waits its turn
        EXPECT_EQ(s->toPeer->count.load(), 0); // no answer of its own yet
        logLines_.clear();
        m->reportConnects();
        EXPECT_TRUE(logTexts().empty()); // nothing to say about it yet

        // Joins the thread: closeAll returns only once it has ended.
        m->closeAll();
        EXPECT_EQ(m->mainSocket, nullptr);
        EXPECT_EQ(m->dataLinkSocket, nullptr);
    }
}

TEST_F(ForwardConnect, StopWhileConnectingEndsTheThreadAndTellsThePeer)
{
    Unanswering host;
    ASSERT_TRUE(host.full());
    s_->prepareClient(host.port(), "127.0.0.1", 9);
    s_->executeSocketOnConnect();
    ASSERT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Connecting; }));
    s_->stopThread();
    EXPECT_FALSE(s_->hThread.joinable());
    EXPECT_EQ(s_->running.load(), 0);
    EXPECT_EQ(s_->connectionState(), ConnectionState::Closed);
    Taken t;
    ASSERT_TRUE(takePacket(*s_->toPeer, &t, 1s));
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST) << packetText(t.header);
    EXPECT_EQ(t.header.connectionId, 9u);
    EXPECT_EQ(s_->toPeer->count.load(), 0);
}

// The peer's end went before this side's connect was made: the connect is
// given up at once, the channel free for the next connection. Bytes the
// peer sent first, and a half-close (its client may read the answer), are
// never given up.
TEST_F(ForwardConnect, ThePeersEndLeavingBeforeAByteGivesTheConnectUp)
{
    Unanswering host;
    ASSERT_TRUE(host.full());
    enum class End { Close, HalfClose, Reset, DataThenClose };
    struct Case {
        const char* what;
        End end;
        bool givenUp;
    };
    const Case cases[] = {
        {"DISCONNECT_REQUEST", End::Close, true},
        {"half-close", End::HalfClose, false},
        {"reset", End::Reset, true},
        {"bytes, then DISCONNECT_REQUEST", End::DataThenClose, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_->prepareClient(host.port(), "127.0.0.1", 11);
        s_->executeSocketOnConnect();
        ASSERT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Connecting; }));
        if (c.end == End::DataThenClose) {
            const auto bytes = randomBytes(100, 3);
            ASSERT_TRUE(putData(*s_->fromPeer, KIND_DATA, bytes.data(), bytes.size()));
        }
        if (c.end == End::Reset) {
            s_->notifyPeerReset(11);
        } else {
            A2aPacketHeader h = makeA2aHeader();
            h.kind = KIND_CONTROL;
            h.code = DISCONNECT_REQUEST;
            h.connectionId = 11;
            h.flowFlags = c.end == End::HalfClose ? A2A_FLOW_HALF_CLOSE : 0;
            ASSERT_EQ(s_->fromPeer->enqEntry(A2A_HEADER_SIZE, &h), 1);
        }
        if (c.givenUp) {
            ASSERT_TRUE(waitUntil([&] { return s_->running.load() == 0; }));
            EXPECT_EQ(s_->connectionState(), ConnectionState::Closed);
            EXPECT_FALSE(s_->carriesConnection());
        } else {
            // Still connecting, with the bytes and the end waiting their turn.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(s_->connectionState(), ConnectionState::Connecting);
            EXPECT_EQ(s_->fromPeer->count.load(), c.end == End::DataThenClose ? 2 : 1);
        }
        s_->stopThread();
        s_->toPeer->reset();
    }
}

// The name is looked up in the socket's thread: the request returns while
// the name server has not answered, a stop then ends the thread at once
// (the lookup finishes later on its own), and an answer, once it comes,
// leads to the connect and its reply.
TEST_F(ForwardConnect, ASlowLookupHoldsUpNeitherTheCallerNorTheStop)
{
    int port = 0;
    SOCKET l = listenLocal(&port);
    clients_.push_back(l);
    {
        HeldResolver resolver;
        QK_TCPMANAGER m(80);
        EXPECT_EQ(m.notifyTcpConnectRequest(port, "forward.example", 5), 1);
        ASSERT_TRUE(waitUntil([&] { return resolver.asked() == 1; }));
        EXPECT_EQ(m.mainSocket->connectionState(), ConnectionState::Connecting);
        EXPECT_EQ(m.mainSocket->toPeer->count.load(), 0);
        m.closeAll();
        EXPECT_EQ(m.mainSocket, nullptr);
    } // the resolver answers now, to a lookup nobody waits for

    // The FTP control connection: the stream's CONNECT_OK is the peer's
    // only answer to a connect that is made.
    struct Case {
        const char* what;
        int error;
    };
    const Case cases[] = {{"answered", 0}, {"host not found", WSAHOST_NOT_FOUND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldResolver::reset();
        HeldResolver resolver;
        QK_TCPMANAGERFORFTP m;
        logLines_.clear();
        EXPECT_EQ(m.notifyTcpConnectRequest(port, "ftp.example", 6), 1);
        ASSERT_TRUE(waitUntil([&] { return resolver.asked() == 1; }));
        m.reportConnects();
        EXPECT_TRUE(logTexts().empty());
        resolver.release(c.error);
        ASSERT_TRUE(waitUntil([&] { return m.mainSocket->connectOutcome.load() != 0; }));
        if (c.error != 0) {
            Taken t;
            ASSERT_TRUE(takePacket(*m.mainSocket->toPeer, &t));
            EXPECT_EQ(t.header.code, CONNECT_REPLY);
            EXPECT_EQ(t.header.repCode, CONNECT_NG);
            EXPECT_EQ(t.header.errorCode, c.error);
        } else {
            EXPECT_EQ(m.mainSocket->connectionState(), ConnectionState::Open);
        }
        m.reportConnects();
        EXPECT_EQ(logTexts(), std::vector<std::string>{
                                  std::string(c.error == 0 ? "TCP接続: " : "TCP接続失敗: ") +
                                  "ftp.example ポート番号=21"});
        if (c.error == 0)
            clients_.push_back(accept(l, nullptr, nullptr));
        m.closeAll();
    }
}

// The answer after the early CONNECT_OK goes on the link it belongs to, and
// a failure is followed by the end of the connection (a peer that acted on
// the CONNECT_OK and knows no later CONNECT_NG ends it then).
TEST_F(ForwardConnect, AFailedConnectAnswersOnItsOwnLinkAndEndsTheConnection)
{
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.what);
        auto m = manager(t.link);
        QK_SOCKETTCP* s = nullptr;
        ClosedPort closed;
        EXPECT_EQ(request(*m, t.link, closed.port(), t.host, &s), 1);
        Taken p;
        ASSERT_TRUE(takePacket(*s->toPeer, &p));
        EXPECT_EQ(p.header.kind, controlKind(t.link));
        EXPECT_EQ(p.header.code, CONNECT_REPLY);
        EXPECT_EQ(p.header.repCode, CONNECT_NG);
        EXPECT_EQ(p.header.errorCode, 10061);
        EXPECT_EQ(p.header.connectionId, 5u);
        ASSERT_TRUE(takePacket(*s->toPeer, &p));
        EXPECT_EQ(p.header.kind, controlKind(t.link));
        EXPECT_EQ(p.header.code, DISCONNECT_REQUEST);
        EXPECT_EQ(p.header.flowFlags, 0);
        ASSERT_TRUE(waitUntil([&] { return s->running.load() == 0; }));
        EXPECT_EQ(s->toPeer->count.load(), 0);
        m->closeAll();
    }
}

// On a client application: a local client that reset before sending a
// byte is dropped before it is announced. One that sent its FIN first may
// have half-closed to read the answer: it is announced and its half-close
// passed on; one that sent its bytes and closed at once is relayed whole.
TEST_F(ForwardConnect, ClientsResetBeforeAByteAreNotAnnouncedAndAFinIsCarried)
{
    int port = freePort();
    ASSERT_EQ(s_->createServer(port), 1);
    // Queued before the thread accepts: each has ended by then.
    auto resets = [&](int count) {
        for (int i = 0; i < count; ++i) {
            SOCKET c = connectLocal(port);
            ASSERT_NE(c, INVALID_SOCKET);
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
            closesocket(c);
        }
    };
    resets(5);
    SOCKET finFirst = client(port);
    shutdown(finFirst, SD_SEND);
    resets(5);
    SOCKET real = client(port);
    const auto request = randomBytes(300, 5);
    ASSERT_TRUE(sendAll(real, request));
    shutdown(real, SD_SEND);
    s_->peerHalfClose = 1;
    s_->startThread();

    // The FIN before a byte: announced, and passed on as a half-close.
    Taken t;
    ASSERT_TRUE(takePacket(*s_->toPeer, &t));
    EXPECT_EQ(t.header.code, CONNECT_REQUEST) << packetText(t.header);
    const uint32_t first = t.header.connectionId;
    s_->replyState = REPLY_CONNECT_OK;
    ASSERT_TRUE(takePacket(*s_->toPeer, &t));
    EXPECT_EQ(t.header.connectionId, first);
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST) << packetText(t.header);
    EXPECT_EQ(t.header.flowFlags, A2A_FLOW_HALF_CLOSE);
    // What the far end answers still reaches the client, then the end.
    const auto answer = randomBytes(200, 6);
    ASSERT_TRUE(putData(*s_->fromPeer, KIND_DATA, answer.data(), answer.size()));
    putControl(*s_->fromPeer, KIND_CONTROL, DISCONNECT_REQUEST, static_cast<uint16_t>(port));
    EXPECT_EQ(readAll(finFirst), answer);

    // Then the real one; the resets were never announced.
    ASSERT_TRUE(takePacket(*s_->toPeer, &t));
    EXPECT_EQ(t.header.code, CONNECT_REQUEST) << packetText(t.header);
    const uint32_t id = t.header.connectionId;
    EXPECT_NE(id, first);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s_->toPeer->count.load(), 0); // nothing about the resets
    s_->replyState = REPLY_CONNECT_OK;
    std::vector<unsigned char> arrived;
    while (takePacket(*s_->toPeer, &t)) {
        ASSERT_EQ(t.header.connectionId, id);
        if (t.header.kind != KIND_DATA)
            break;
        arrived.insert(arrived.end(), t.payload(), t.payload() + t.header.payloadSize);
    }
    EXPECT_EQ(arrived, request);
    EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
    EXPECT_EQ(t.header.flowFlags, A2A_FLOW_HALF_CLOSE);
}

// A client that resets while the peer still connects its end: the peer is
// told at once (a reset, so that it gives its connect up), and the channel
// accepts the next client. A FIN then is carried once the peer connected.
TEST_F(ForwardConnect, AClientLeavingWhileThePeerConnectsIsToldAtOnce)
{
    int port = startServer();
    s_->peerHalfClose = 1;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "FIN");
        SOCKET gone = connectLocal(port);
        ASSERT_NE(gone, INVALID_SOCKET);
        Taken t;
        ASSERT_TRUE(takePacket(*s_->toPeer, &t));
        EXPECT_EQ(t.header.code, CONNECT_REQUEST);
        const uint32_t id = t.header.connectionId;
        ASSERT_TRUE(waitUntil([&] { return s_->connectionState() == ConnectionState::Connecting; }));
        if (reset) {
            linger l{1, 0};
            setsockopt(gone, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        }
        closesocket(gone);
        if (!reset) {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(s_->toPeer->count.load(), 0);
            EXPECT_EQ(s_->connectionState(), ConnectionState::Connecting);
            s_->replyState = REPLY_CONNECT_OK;
        }
        ASSERT_TRUE(takePacket(*s_->toPeer, &t));
        EXPECT_EQ(t.header.code, DISCONNECT_REQUEST);
        EXPECT_EQ(t.header.flowFlags, reset ? A2A_FLOW_RESET : A2A_FLOW_HALF_CLOSE);
        EXPECT_EQ(t.header.connectionId, id);
        if (!reset)
            putControl(*s_->fromPeer, KIND_CONTROL, DISCONNECT_REQUEST, static_cast<uint16_t>(port));
        ASSERT_TRUE(waitUntil([&] { return s_->state.load() == SOCKET_STATE_ACCEPTING; }));
        s_->toPeer->reset();
    }
    // The next client is served as ever.
    connectAndExpectRequest(port);
}

} // namespace
} // namespace relaytest
