// Name lookups are bounded: a lookup of a name already under way is shared,
// so connects that gave it up hold no thread each, and an answer is shared
// only while its lookup is under way. A forward thread (or a lookup thread)
// that the system does not give still answers the peer: CONNECT_NG, and the
// connection ends as a failed connect ends.
#include "relay/hostlookup.h"
#include "relay/tcpmanager.h"
#include "relay/tcpmanagerforftp.h"
#include "relay/threadstart.h"
#include "sockettcp_fixture.h"

#include <condition_variable>
#include <map>
#include <string>

namespace relaytest {
namespace {

// A name server that answers a name only once the test releases it (with an
// error, or with 127.0.0.1), and counts the questions per name.
class Gate {
public:
    static void install()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().asked.clear();
        state().released.clear();
        state().all = false;
        setHostResolver(&Gate::resolve);
    }
    // Releases every lookup still held and puts the system's resolver back.
    static void uninstall()
    {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().all = true;
            state().cv.notify_all();
        }
        setHostResolver(nullptr);
    }
    static void release(const std::string& name, int error = 0)
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().released[name] = error;
        state().cv.notify_all();
    }
    static int asked(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto it = state().asked.find(name);
        return it == state().asked.end() ? 0 : it->second;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::map<std::string, int> asked;
        std::map<std::string, int> released;
        bool all = false;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static int resolve(const char* name, uint32_t* address)
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        ++state().asked[name];
        state().cv.wait(lock, [&] { return state().all || state().released.count(name) != 0; });
        *address = inet_addr("127.0.0.1");
        auto it = state().released.find(name);
        return it == state().released.end() ? 0 : it->second;
    }
};

// Which thread starts fail (set by a test; the fixture clears it).
std::atomic<int> refusedKinds{0};

int bit(RelayThread kind) { return 1 << static_cast<int>(kind); }

bool refuse(RelayThread kind) { return (refusedKinds.load() & bit(kind)) != 0; }

class Lookups : public SocketTcp {
protected:
    void SetUp() override
    {
        SocketTcp::SetUp();
        propaty_->appMode = 0; // a server application: its managers connect
        ASSERT_TRUE(waitUntil([] { return hostLookupThreads() == 0; })) << "lookups of an earlier test";
        Gate::install();
        refusedKinds = 0;
        setThreadStartFault(&refuse);
    }
    void TearDown() override
    {
        setThreadStartFault(nullptr);
        Gate::uninstall();
        EXPECT_TRUE(waitUntil([] { return hostLookupThreads() == 0; }));
        SocketTcp::TearDown();
    }

    // A listener of the test that the forward connects reach.
    int listener()
    {
        int port = 0;
        SOCKET l = listenLocal(&port);
        clients_.push_back(l);
        return port;
    }
    // The request as the stream makes it; true once its thread looks the name up.
    static bool requestAndWait(QK_TCPMANAGER& m, int port, const char* host, uint32_t connection)
    {
        if (m.notifyTcpConnectRequest(port, host, connection) != 1)
            return false;
        return waitUntil([&] { return m.mainSocket->connectionState() == ConnectionState::Connecting &&
                                      m.mainSocket->running.load() == 1; });
    }
    static void expectNg(QK_SOCKETTCP& s, uint16_t kind, int error, uint32_t connection)
    {
        Taken t;
        ASSERT_TRUE(takePacket(*s.toPeer, &t));
        EXPECT_EQ(t.header.kind, kind) << packetText(t.header);
        EXPECT_EQ(t.header.code, CONNECT_REPLY) << packetText(t.header);
        EXPECT_EQ(t.header.repCode, CONNECT_NG);
        EXPECT_EQ(t.header.errorCode, error);
        EXPECT_EQ(t.header.connectionId, connection);
        ASSERT_TRUE(takePacket(*s.toPeer, &t));
        EXPECT_EQ(t.header.kind, kind) << packetText(t.header);
        EXPECT_EQ(t.header.code, DISCONNECT_REQUEST) << packetText(t.header);
        EXPECT_EQ(t.header.flowFlags, 0);
        EXPECT_EQ(t.header.connectionId, connection);
        EXPECT_EQ(s.toPeer->count.load(), 0);
    }
};

// Connects that give the lookup of one slow name up, one after another on
// one stream and side by side on several, hold one lookup thread between
// them; each forward thread ends at once.
TEST_F(Lookups, ManyGivenUpLookupsOfOneSlowNameHoldOneThread)
{
    const int port = listener();
    QK_TCPMANAGER m(80);
    for (uint32_t id = 1; id <= 40; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(requestAndWait(m, port, "slow.example", id));
        if (id % 2 == 1) {
            // The peer's client reset: the forward thread gives up.
            m.mainSocket->notifyPeerReset(id);
            ASSERT_TRUE(waitUntil([&] { return m.mainSocket->running.load() == 0; }));
        } // else the next request ends this connect first
        EXPECT_EQ(hostLookupThreads(), 1);
    }
    std::vector<std::unique_ptr<QK_TCPMANAGER>> streams;
    for (int i = 0; i < 10; ++i) {
        streams.push_back(std::make_unique<QK_TCPMANAGER>(80));
        ASSERT_TRUE(requestAndWait(*streams.back(), port, "slow.example", 100 + i));
    }
    m.closeAll();
    ASSERT_TRUE(waitUntil([] { return hostLookupWaiters() == 10; })); // ten side by side
    for (auto& s : streams)
        s->closeAll();
    EXPECT_EQ(hostLookupWaiters(), 0); // given up: nobody waits, one thread looks up
    EXPECT_EQ(hostLookupThreads(), 1);
    EXPECT_EQ(Gate::asked("slow.example"), 1);
    Gate::release("slow.example", WSATRY_AGAIN);
    EXPECT_TRUE(waitUntil([] { return hostLookupThreads() == 0; }));
}

TEST_F(Lookups, DifferentNamesEachHaveTheirOwnLookup)
{
    const int port = listener();
    const char* names[] = {"a.example", "b.example", "c.example"};
    std::vector<std::unique_ptr<QK_TCPMANAGER>> streams;
    for (const char* name : names) {
        streams.push_back(std::make_unique<QK_TCPMANAGER>(80));
        ASSERT_TRUE(requestAndWait(*streams.back(), port, name, 7));
    }
    ASSERT_TRUE(waitUntil([&] {
        return Gate::asked("a.example") == 1 && Gate::asked("b.example") == 1 && Gate::asked("c.example") == 1;
    }));
    EXPECT_EQ(hostLookupThreads(), 3);
    // One name's answer moves its own connect on, and no other.
    Gate::release("b.example");
    ASSERT_TRUE(waitUntil([&] { return streams[1]->mainSocket->connectionState() == ConnectionState::Open; }));
    EXPECT_EQ(streams[0]->mainSocket->connectionState(), ConnectionState::Connecting);
    EXPECT_EQ(streams[2]->mainSocket->connectionState(), ConnectionState::Connecting);
    EXPECT_TRUE(waitUntil([] { return hostLookupThreads() == 2; }));
    for (auto& s : streams)
        s->closeAll();
}

// Every waiter of a shared lookup takes its answer: an address (each connect
// is made) or an error (each is answered CONNECT_NG with it).
TEST_F(Lookups, ASharedLookupAnswersEveryWaiter)
{
    const int port = listener();
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"shared.example", 0}, {"missing.example", WSAHOST_NOT_FOUND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<QK_TCPMANAGER>> streams;
        for (uint32_t i = 0; i < 6; ++i) {
            streams.push_back(std::make_unique<QK_TCPMANAGER>(80));
            ASSERT_TRUE(requestAndWait(*streams.back(), port, c.name, 20 + i));
        }
        ASSERT_TRUE(waitUntil([&] { return hostLookupWaiters() == 6; }));
        EXPECT_EQ(Gate::asked(c.name), 1);
        EXPECT_EQ(hostLookupThreads(), 1);
        Gate::release(c.name, c.error);
        for (uint32_t i = 0; i < streams.size(); ++i) {
            QK_SOCKETTCP& s = *streams[i]->mainSocket;
            if (c.error == 0) {
                EXPECT_TRUE(waitUntil([&] { return s.connectionState() == ConnectionState::Open; }));
                Taken t;
                ASSERT_TRUE(takePacket(*s.toPeer, &t));
                EXPECT_EQ(t.header.code, CONNECT_REPLY);
                EXPECT_EQ(t.header.repCode, CONNECT_OK);
            } else {
                expectNg(s, KIND_CONTROL, c.error, 20 + i);
            }
        }
        EXPECT_EQ(Gate::asked(c.name), 1);
        EXPECT_TRUE(waitUntil([] { return hostLookupThreads() == 0; }));
        for (auto& s : streams)
            s->closeAll();
    }

    // The same with the lookups alone, many waiters at once.
    std::vector<std::unique_ptr<HostLookup>> waiters;
    for (int i = 0; i < 50; ++i) {
        waiters.push_back(std::make_unique<HostLookup>());
        int error = 0;
        ASSERT_TRUE(waiters.back()->start("many.example", &error));
    }
    EXPECT_EQ(hostLookupThreads(), 1);
    EXPECT_EQ(hostLookupWaiters(), 50);
    Gate::release("many.example");
    for (auto& w : waiters) {
        uint32_t address = 0;
        int error = 0;
        int answer = 0;
        for (int i = 0; i < 500 && answer == 0; ++i)
            answer = w->wait(20ms, &address, &error);
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(address, inet_addr("127.0.0.1"));
    }
    EXPECT_EQ(Gate::asked("many.example"), 1);
}

// Every waiter gave up; the answer that comes later ends the thread and
// frees the lookup, and is kept for nobody: the next connect asks again.
TEST_F(Lookups, AnAnswerAfterEveryWaiterGaveUpFreesEverything)
{
    const int port = listener();
    {
        QK_TCPMANAGER m(80);
        ASSERT_TRUE(requestAndWait(m, port, "late.example", 3));
        std::vector<std::unique_ptr<HostLookup>> waiters;
        for (int i = 0; i < 5; ++i) {
            waiters.push_back(std::make_unique<HostLookup>());
            int error = 0;
            ASSERT_TRUE(waiters.back()->start("late.example", &error));
        }
        m.closeAll();
    } // every waiter gone
    ASSERT_TRUE(waitUntil([] { return Gate::asked("late.example") == 1; }));
    EXPECT_EQ(hostLookupThreads(), 1);
    Gate::release("late.example");
    EXPECT_TRUE(waitUntil([] { return hostLookupThreads() == 0; }));

    // Not cached beyond its lookup: the next one asks the resolver again.
    QK_TCPMANAGER m(80);
    EXPECT_EQ(m.notifyTcpConnectRequest(port, "late.example", 4), 1);
    EXPECT_TRUE(waitUntil([&] { return m.mainSocket->connectionState() == ConnectionState::Open; }));
    EXPECT_EQ(Gate::asked("late.example"), 2);
    m.closeAll();
}

// The system gives no thread for the lookup: the connect fails at once with
// WSATRY_AGAIN, and the next one looks the name up.
TEST_F(Lookups, ALookupThreadThatCannotStartFailsTheConnect)
{
    const int port = listener();
    refusedKinds = bit(RelayThread::Lookup);
    QK_TCPMANAGER m(80);
    EXPECT_EQ(m.notifyTcpConnectRequest(port, "nothread.example", 8), 1);
    expectNg(*m.mainSocket, KIND_CONTROL, WSATRY_AGAIN, 8);
    EXPECT_TRUE(waitUntil([&] { return m.mainSocket->running.load() == 0; }));
    EXPECT_EQ(Gate::asked("nothread.example"), 0);
    EXPECT_EQ(hostLookupThreads(), 0);

    refusedKinds = 0;
    Gate::release("nothread.example");
    EXPECT_EQ(m.notifyTcpConnectRequest(port, "nothread.example", 9), 1);
    EXPECT_TRUE(waitUntil([&] { return m.mainSocket->connectionState() == ConnectionState::Open; }));
    m.closeAll();
}

// The system gives no forward thread: the peer, told CONNECT_OK at once,
// hears CONNECT_NG (WSATRY_AGAIN) on the connect's own link, then the end
// of the connection, as after a failed connect; the channel serves the next
// connect as ever.
TEST_F(Lookups, AForwardThreadThatCannotStartAnswersConnectNg)
{
    enum class Link { General, Ftp, FtpData };
    struct Target {
        const char* what;
        Link link;
        const char* host;
        const char* failedLine; // for a connect whose made line is owed, else null
    };
    const Target targets[] = {
        {"general channel, 127.0.0.1", Link::General, "127.0.0.1", "TCP接続失敗: 127.0.0.1 ポート番号="},
        {"general channel, outside host", Link::General, "Localhost", nullptr},
        {"general channel, a name", Link::General, "forward.example", nullptr},
        {"FTP control connection", Link::Ftp, "127.0.0.1", "TCP接続失敗: 127.0.0.1 ポート番号=21"},
        {"FTP active-mode data connection", Link::FtpData, "127.0.0.1", "TCP接続失敗: 127.0.0.1 ポート番号="},
    };
    const int port = listener();
    Gate::release("forward.example");
    Gate::release("Localhost");
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        std::unique_ptr<QK_TCPMANAGER> m;
        if (t.link == Link::General)
            m = std::make_unique<QK_TCPMANAGER>(80);
        else
            m = std::make_unique<QK_TCPMANAGERFORFTP>();
        auto request = [&](uint32_t id) {
            return t.link == Link::FtpData ? m->notifyDataLinkConnectRequest(port, t.host, id)
                                           : m->notifyTcpConnectRequest(port, t.host, id);
        };
        auto socket = [&] { return t.link == Link::FtpData ? m->dataLinkSocket : m->mainSocket; };
        const uint16_t kind = t.link == Link::FtpData ? KIND_DLINK_CONTROL : KIND_CONTROL;

        refusedKinds = bit(RelayThread::Forward);
        logLines_.clear();
        EXPECT_EQ(request(5), 1); // the stream answers CONNECT_OK at once
        QK_SOCKETTCP* s = socket();
        ASSERT_NE(s, nullptr);
        expectNg(*s, kind, WSATRY_AGAIN, 5);
        EXPECT_FALSE(s->hThread.joinable());
        EXPECT_EQ(s->running.load(), 0);
        EXPECT_EQ(s->connectionState(), ConnectionState::Closed);
        EXPECT_FALSE(s->carriesConnection());
        EXPECT_EQ(s->takesFromPeer.load(), 0);
        EXPECT_EQ(s->state.load(), SOCKET_STATE_IDLE);
        EXPECT_EQ(s->sock.load(), INVALID_SOCKET);
        m->reportConnects();
        auto lines = logTexts();
        if (t.failedLine != nullptr) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind(t.failedLine, 0), 0u) << lines.back();
        }
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("TCP接続: "), std::string::npos) << line;

        // The next connect gets its thread and is made.
        refusedKinds = 0;
        EXPECT_EQ(request(6), 1);
        s = socket();
        EXPECT_TRUE(waitUntil([&] { return s->connectionState() == ConnectionState::Open; }));
        m->closeAll();
    }
}

} // namespace
} // namespace relaytest
