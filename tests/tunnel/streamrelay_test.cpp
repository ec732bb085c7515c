// The stream with its real TCP manager, socket objects and relay threads on
// loopback: the test plays the local program and, through READ replies and
// WRITE commands, the peer.
#include "tunnelharness.h"

#include "foundation/que.h"
#include "platform/winsock.h"
#include "tunnel/skypestream.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Asks the system for a free port: the value-initialised address leaves sin_port at 0, so bind
// picks one, getsockname reads it back, and the socket is closed so the stream's own listener can
// bind that port.
int freePort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// A client socket with a small receive buffer, connected to 127.0.0.1:port.
SOCKET connectSmall(int port, int receiveBuffer = 4096)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is set before connect, so it is in place when the connection is made. A
    // small buffer makes the relay's writes back up as soon as the reader falls behind.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // On failure the socket is closed and INVALID_SOCKET returned; every caller asserts on that
    // value.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The same seed always gives the same bytes, so the test can rebuild each chunk it sent and
// compare it with what arrived.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

// Reads until the other end closes, about `bytesPerSecond` fast (a fixture,
// not a measurement).
struct SlowReader {
    SlowReader(SOCKET socket, int bytesPerSecond) : s(socket)
    {
        // The worker starts reading at once. Only the worker writes `arrived`, so the test reads
        // it only after `closed` is true and the thread is joined.
        worker = std::thread([this, bytesPerSecond] {
            char buffer[4096];
            // The pause assumes every read fills the 4096-byte buffer. At 200 * 1024 bytes/s this
            // gives 1000000 * 4096 / 204800 = 20000 µs, which is 20 ms per read. Short reads still
            // wait the full pause, so the real rate can only be lower.
            auto pause = std::chrono::microseconds(1000000LL * static_cast<long long>(sizeof buffer) / bytesPerSecond);
            for (;;) {
                int n = recv(s, buffer, sizeof buffer, 0);
                // 0 is an orderly close by the other end; a negative value is an error or the
                // destructor's shutdown. Either one ends the loop.
                if (n <= 0)
                    break;
                arrived.insert(arrived.end(), buffer, buffer + n);
                std::this_thread::sleep_for(pause);
            }
            closed = true;
        });
    }
    ~SlowReader()
    {
        // If the test has already joined the worker, nothing happens here. Otherwise the shutdown
        // makes the blocked recv return, so the join cannot hang.
        if (worker.joinable()) {
            shutdown(s, SD_BOTH);   // a connection that never closed
            worker.join();
        }
    }
    SOCKET s;
    std::vector<unsigned char> arrived;
    std::atomic<bool> closed{false};
    std::thread worker;
};

class StreamRelayTest : public TunnelTest {
protected:
    void SetUp() override
    {
        // Winsock is started before the harness setup and cleaned up after its teardown, so
        // everything the harness does runs inside a started Winsock.
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &wsa), 0);
        TunnelTest::SetUp();
    }
    void TearDown() override
    {
        // Only sockets registered through keep are closed here, and this happens before the
        // harness tears the stream down.
        for (SOCKET s : sockets)
            closesocket(s);
        TunnelTest::TearDown();
        WSACleanup();
    }

    // A stream of channel `ch` with the manager it makes itself.
    QK_SKYPESTREAM* openReal(int ch)
    {
        // STREAMS alice:5 makes the application create stream 5 for the one contact. If no stream
        // has that id, `stream` stays null; the EXPECT records the failure and the callers assert
        // on the returned value.
        channel = ch;
        setContacts("alice");
        appNotify(channel, "STREAMS alice:5");
        for (QK_SKYPESTREAM* s : app(channel).streams) {
            if (s != nullptr && s->streamId == 5)
                stream = s;
        }
        EXPECT_NE(stream, nullptr);
        // Commands and log lines from opening are dropped, so later checks see only what the test
        // itself caused.
        takeCommands();
        hub.logLines.clear();
        return stream;
    }

    SOCKET keep(SOCKET s)
    {
        // INVALID_SOCKET is not recorded; it is still returned, so callers can assert on it.
        if (s != INVALID_SOCKET)
            sockets.push_back(s);
        return s;
    }

    // Ticks (and reports every WRITE done) until the stream sends a packet of
    // this kind and code; false after `limit`.
    bool awaitSent(int kind, int code, SentPacket* out, std::chrono::milliseconds limit = 10s)
    {
        // Each pass runs the stream's timer work once from the test thread and collects its WRITE
        // packets. It then sends one SENDING notification, which reports the WRITE as done.
        // Packets taken in the same batch after the match are not added to `sent`.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            QK_A2AMODEL::streamTimerProc(nullptr, WM_TIMER, 0, 0);
            for (const SentPacket& p : takeWrites()) {
                sent.push_back(p);
                if (p.header.kind == kind && p.header.code == code) {
                    *out = p;
                    appNotify(channel, "SENDING");
                    return true;
                }
            }
            appNotify(channel, "SENDING");
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // A READ reply with the next sequence number. While the stream holds a
    // packet for a full queue it reads nothing: Skype keeps the text until
    // the ticks have let the packet go on.
    void peer(A2aPacketHeader header, const std::vector<unsigned char>& payload = {})
    {
        auto end = std::chrono::steady_clock::now() + 120s;
        // Waits up to 120 s, ticking and reporting writes, until the stream lets go of a packet it
        // holds for a full queue. Only then is a new READ reply given.
        while (stream->holdsPacket() && std::chrono::steady_clock::now() < end) {
            QK_A2AMODEL::streamTimerProc(nullptr, WM_TIMER, 0, 0);
            appNotify(channel, "SENDING");
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(stream->holdsPacket());
        // The header size and the 40-byte offset of the payload below must agree.
        header.headerSize = 40;
        header.marker[0] = 2;
        header.marker[1] = 1;
        // payloadSize has 16 bits: the 10240-byte chunks fit, and the cast would truncate anything
        // above 65535.
        header.payloadSize = static_cast<uint16_t>(payload.size());
        // Sequence numbers run across the whole test. In SlowLocalReader, for example, the
        // CONNECT_REPLY is 0, the 80 chunks are 1 to 80 and the disconnect is 81.
        header.sequence = nextSequence++;
        std::vector<unsigned char> bytes(40 + payload.size());
        writeA2aHeader(bytes.data(), header);
        if (!payload.empty())
            std::memcpy(bytes.data() + 40, payload.data(), payload.size());
        readReply(channel, "alice", 5, bytes);
    }
    // The connection id keeps the makeA2aHeader default; the tests set it afterwards when they
    // need one. PeerWithoutConnectionIds relies on that default, which its own comment calls id 0.
    static A2aPacketHeader control(int kind, int code, int port, int reply = 0)
    {
        A2aPacketHeader h = makeA2aHeader();
        h.kind = static_cast<uint16_t>(kind);
        h.code = static_cast<uint16_t>(code);
        h.port = static_cast<uint16_t>(port);
        h.repCode = static_cast<uint16_t>(reply);
        return h;
    }
    static A2aPacketHeader data(int kind, int port)
    {
        A2aPacketHeader h = makeA2aHeader();
        h.kind = static_cast<uint16_t>(kind);
        h.port = static_cast<uint16_t>(port);
        return h;
    }

    int channel = 1;
    QK_SKYPESTREAM* stream = nullptr;
    uint32_t nextSequence = 0;
    std::vector<SOCKET> sockets;
    // Every WRITE packet awaitSent has seen, up to and including the one it was waiting for.
    std::vector<SentPacket> sent;
};

// ------------------------------------------------ a slow local reader

struct SlowReaderCase {
    const char* name;
    bool disconnectNamesTheLocalPort;   // the peer's forward port equals our local port
};

// googletest prints the parameter's name in failure messages through this overload.
void PrintTo(const SlowReaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class SlowLocalReader : public StreamRelayTest, public testing::WithParamInterface<SlowReaderCase> {};

TEST_P(SlowLocalReader, GetsEveryByteThenTheCloseAndTheListenerStays)
{
    // The peer answers the stream's CONNECT_REQUEST with an OK reply and then sends 80 chunks of
    // 10240 bytes, 819200 in all. A reader running at about 200 KiB/s drains them, so it needs at
    // least 200 reads of 20 ms, about 4 s. After that comes the peer's disconnect.
    settings->appMode = 1;   // client application: the channel listens
    const int port = freePort();
    settings->localPort[1] = port;
    ASSERT_NE(openReal(1), nullptr);
    QK_SOCKETTCP* main = stream->tcpManager->mainSocket;
    ASSERT_NE(main, nullptr);

    SOCKET local = keep(connectSmall(port));
    ASSERT_NE(local, INVALID_SOCKET);
    SentPacket request;
    ASSERT_TRUE(awaitSent(KIND_CONTROL, CONNECT_REQUEST, &request));
    // The relay's end of the connection gets a small send buffer too.
    int small = 4096;
    // With a small send buffer on the relay's socket as well, unsent data piles up in the relay
    // rather than in the system's buffers.
    setsockopt(main->sock.load(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    A2aPacketHeader reply = control(KIND_CONTROL, CONNECT_REPLY, port, CONNECT_OK);
    reply.connectionId = request.header.connectionId;
    peer(reply);

    // The reader starts only after the connection is confirmed, so nothing drains it before data
    // flows.
    SlowReader reader(local, 200 * 1024);
    // In the UnequalPorts case, for example, a local port of 50000 gives a peer port of 50001.
    const int peerPort = GetParam().disconnectNamesTheLocalPort ? port : port + 1;
    std::vector<unsigned char> expected;
    for (int i = 0; i < 80; ++i) {
        std::vector<unsigned char> chunk = randomBytes(10240, static_cast<unsigned>(i));
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        A2aPacketHeader h = data(KIND_DATA, peerPort);
        h.connectionId = request.header.connectionId;
        peer(h, chunk);
    }
    A2aPacketHeader bye = control(KIND_CONTROL, DISCONNECT_REQUEST, peerPort);
    bye.connectionId = request.header.connectionId;
    peer(bye);

    // Every byte, then the close.
    auto fed = std::chrono::steady_clock::now();
    auto end = fed + 60s;
    // Ticking goes on so that queued data keeps moving to the slow reader. The loop ends on the
    // close or after 60 s.
    while (!reader.closed && std::chrono::steady_clock::now() < end) {
        QK_A2AMODEL::streamTimerProc(nullptr, WM_TIMER, 0, 0);
        appNotify(channel, "SENDING");
        std::this_thread::sleep_for(20ms);
    }
    RecordProperty("bytes_arrived", static_cast<int>(reader.arrived.size()));
    RecordProperty("ms_from_disconnect_to_close",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - fed)
                                        .count()));
    ASSERT_TRUE(reader.closed) << "connection not closed; " << reader.arrived.size() << " bytes arrived";
    // The worker has finished by now, so this join returns at once, and the destructor then skips
    // the shutdown.
    reader.worker.join();
    EXPECT_EQ(reader.arrived.size(), expected.size());
    EXPECT_TRUE(reader.arrived == expected) << "bytes differ";

    // The channel takes the next connection and asks the peer again.
    SOCKET second = keep(connectSmall(port));
    ASSERT_NE(second, INVALID_SOCKET) << "the channel no longer listens";
    SentPacket again;
    EXPECT_TRUE(awaitSent(KIND_CONTROL, CONNECT_REQUEST, &again));
}

// The name generator uses each case's name, which must be a valid test-name identifier.
INSTANTIATE_TEST_SUITE_P(Ports, SlowLocalReader,
                         testing::Values(SlowReaderCase{"EqualPorts", true}, SlowReaderCase{"UnequalPorts", false}),
                         [](const testing::TestParamInfo<SlowReaderCase>& p) { return std::string(p.param.name); });

// ------------------------------------- connections back to back, late requests

// Reads what arrives until `n` bytes or the close.
std::string readSome(SOCKET s, size_t n)
{
    std::string out;
    char buffer[256];
    // A single recv can add up to 256 bytes, so the result may exceed n. It is shorter than n only
    // after a close or an error.
    while (out.size() < n) {
        int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

TEST_F(StreamRelayTest, FiftyConnectionsBackToBackSurviveThePeersLateDisconnects)
{
    settings->appMode = 1;
    const int port = freePort();
    settings->localPort[1] = port;
    ASSERT_NE(openReal(1), nullptr);
    uint32_t previous = 0;
    int succeeded = 0;
    // For each connection: the stream sends a request, the peer's late disconnect for the previous
    // id arrives, then the OK reply and a greeting. After that the local side closes, and the
    // stream must send its own disconnect for the current id.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        SOCKET c = connectSmall(port, 65536);
        ASSERT_NE(c, INVALID_SOCKET);
        SentPacket request;
        ASSERT_TRUE(awaitSent(KIND_CONTROL, CONNECT_REQUEST, &request));
        // `previous` starts at 0, so the first id must also be nonzero.
        EXPECT_NE(request.header.connectionId, previous);
        if (i > 0) {
            // The peer's answer to the end of the previous connection comes
            // only now, after this one was accepted.
            A2aPacketHeader late = control(KIND_CONTROL, DISCONNECT_REQUEST, port);
            late.connectionId = previous;
            peer(late);
        }
        A2aPacketHeader ok = control(KIND_CONTROL, CONNECT_REPLY, port, CONNECT_OK);
        ok.connectionId = request.header.connectionId;
        peer(ok);
        const std::string greeting = "hello " + std::to_string(i);
        A2aPacketHeader h = data(KIND_DATA, port);
        h.connectionId = request.header.connectionId;
        peer(h, std::vector<unsigned char>(greeting.begin(), greeting.end()));
        std::string got = readSome(c, greeting.size());
        if (got == greeting)
            ++succeeded;
        EXPECT_EQ(got, greeting);
        // Closing the local side is what makes the stream send the DISCONNECT_REQUEST awaited
        // next. The socket is not kept, because it is already closed.
        closesocket(c);
        SentPacket bye;
        ASSERT_TRUE(awaitSent(KIND_CONTROL, DISCONNECT_REQUEST, &bye));
        EXPECT_EQ(bye.header.connectionId, request.header.connectionId);
        previous = request.header.connectionId;
    }
    RecordProperty("connections_succeeded", succeeded);
}

TEST_F(StreamRelayTest, PeerWithoutConnectionIdsEndsTheConnectionAsBefore)
{
    settings->appMode = 1;
    const int port = freePort();
    settings->localPort[1] = port;
    ASSERT_NE(openReal(1), nullptr);
    SOCKET c = keep(connectSmall(port, 65536));
    ASSERT_NE(c, INVALID_SOCKET);
    SentPacket request;
    ASSERT_TRUE(awaitSent(KIND_CONTROL, CONNECT_REQUEST, &request));
    // The stream gives its request a nonzero id, yet the peer's three packets all carry the
    // default id.
    EXPECT_NE(request.header.connectionId, 0u);
    peer(control(KIND_CONTROL, CONNECT_REPLY, port, CONNECT_OK));   // id 0
    peer(data(KIND_DATA, port), {'o', 'k'});
    peer(control(KIND_CONTROL, DISCONNECT_REQUEST, port));
    // Only two bytes come, so readSome returns once the stream closes the connection after the
    // disconnect.
    EXPECT_EQ(readSome(c, 100), "ok");   // then the close
}

// ------------------------------------------------ what the peer may ask

TEST_F(StreamRelayTest, ClientApplicationPassesOverAMainLinkConnectRequestAndKeepsListening)
{
    settings->appMode = 1;
    const int port = freePort();
    settings->localPort[1] = port;
    // A forward port is configured, yet the peer's main-link CONNECT_REQUEST must cause no write
    // and no log line.
    settings->forwardPort[1] = freePort();
    ASSERT_NE(openReal(1), nullptr);
    // The trace output written while the request is handled is captured, so the test can check how
    // the request was treated.
    std::string output = captureTrace([&] { peer(control(KIND_CONTROL, CONNECT_REQUEST, 80)); });
    EXPECT_NE(output.find("CONNECT-REQUEST passed over"), std::string::npos) << output;
    EXPECT_TRUE(takeWrites().empty());   // no answer
    EXPECT_TRUE(hub.logLines.empty());
    SOCKET c = keep(connectSmall(port));
    ASSERT_NE(c, INVALID_SOCKET) << "the channel no longer listens";
    SentPacket request;
    EXPECT_TRUE(awaitSent(KIND_CONTROL, CONNECT_REQUEST, &request));
}

// A listener of the test on 127.0.0.1 and a system-chosen port.
SOCKET listenLocal(int* port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The listener is blocking here with a backlog of 4. connectionWaits later makes it
    // non-blocking for good.
    listen(s, 4);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Whether a connection waits on the listener within `limit`.
bool connectionWaits(SOCKET listener, std::chrono::milliseconds limit)
{
    u_long on = 1;
    // Each successful accept takes one waiting connection and closes it at once. Polling runs
    // every 10 ms until the limit.
    ioctlsocket(listener, FIONBIO, &on);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            closesocket(s);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// How the FTP server announces its data port.
struct AnnouncementCase {
    const char* name;
    bool extended;   // 229 instead of 227
};

class FtpServerAnnouncement : public StreamRelayTest, public testing::WithParamInterface<AnnouncementCase> {};

TEST_P(FtpServerAnnouncement, ServerApplicationConnectsADataLinkOnlyToAPortItsFtpServerAnnounced)
{
    // Three listeners stand for the FTP server, the port it will announce and an unrelated service
    // on the same host.
    settings->appMode = 0;   // server application: the FTP server is behind us
    int ftpPort = 0;
    SOCKET ftpServer = keep(listenLocal(&ftpPort));
    settings->forwardPort[0] = ftpPort;
    int dataPort = 0;
    SOCKET dataListener = keep(listenLocal(&dataPort));
    int otherPort = 0;
    SOCKET otherService = keep(listenLocal(&otherPort));
    ASSERT_NE(openReal(0), nullptr);

    // A data-link request with no FTP session behind it.
    peer(control(KIND_DLINK_CONTROL, CONNECT_REQUEST, otherPort));
    std::vector<SentPacket> writes = takeWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].header.kind, KIND_DLINK_CONTROL);
    EXPECT_EQ(writes[0].header.code, CONNECT_REPLY);
    EXPECT_EQ(writes[0].header.repCode, CONNECT_NG);
    // Exactly one line contains this text after the first refusal. The count reaches 3 by the end
    // of the test.
    EXPECT_EQ(logLinesContaining("拒否").size(), 1u);
    EXPECT_FALSE(connectionWaits(otherService, 300ms));
    // Reports the refusal's WRITE as done.
    appNotify(channel, "SENDING");

    // The FTP session: our FTP server announces dataPort.
    peer(control(KIND_CONTROL, CONNECT_REQUEST, 21));
    takeWrites();
    appNotify(channel, "SENDING");
    SOCKET control21 = keep(accept(ftpServer, nullptr, nullptr));
    ASSERT_NE(control21, INVALID_SOCKET);
    // The client asks for a passive-mode data connection.
    const std::string ask = GetParam().extended ? "EPSV\r\n" : "PASV\r\n";
    // Data with code 0 on port 21 carries the client's passive-mode command to the FTP server.
    peer(control(KIND_DATA, 0, 21), std::vector<unsigned char>(ask.begin(), ask.end()));
    char text[96];
    if (GetParam().extended)
        std::snprintf(text, sizeof text, "229 Entering Extended Passive Mode (|||%d|)\r\n", dataPort);
    else
        std::snprintf(text, sizeof text, "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n", dataPort >> 8,
                      dataPort & 255);
    ASSERT_EQ(send(control21, text, static_cast<int>(std::strlen(text)), 0), static_cast<int>(std::strlen(text)));
    SentPacket announced;
    // The stream relays the server's reply to the peer as data, which is where the announced port
    // can be seen.
    ASSERT_TRUE(awaitSent(KIND_DATA, 0, &announced));

    // Another port of the same host is still refused; the announced one is
    // connected, once.
    peer(control(KIND_DLINK_CONTROL, CONNECT_REQUEST, otherPort));
    peer(control(KIND_DLINK_CONTROL, CONNECT_REQUEST, dataPort));
    writes = takeWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].header.repCode, CONNECT_NG);
    EXPECT_EQ(writes[1].header.repCode, CONNECT_OK);
    EXPECT_EQ(writes[1].header.port, dataPort);
    EXPECT_TRUE(connectionWaits(dataListener, 5s));
    EXPECT_FALSE(connectionWaits(otherService, 300ms));
    appNotify(channel, "SENDING");
    // The announcement allows only one connection, so a second request for the same port is
    // refused.
    peer(control(KIND_DLINK_CONTROL, CONNECT_REQUEST, dataPort));
    writes = takeWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].header.repCode, CONNECT_NG);
    EXPECT_EQ(logLinesContaining("拒否").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Texts, FtpServerAnnouncement,
                         testing::Values(AnnouncementCase{"Passive", false}, AnnouncementCase{"ExtendedPassive", true}),
                         [](const testing::TestParamInfo<AnnouncementCase>& p) { return std::string(p.param.name); });

} // namespace
