#pragma once
// One socket object on real loopback TCP, the test playing the stream's side
// of its two queues, and the local programs' ends the test opens.
#include "relay_fixture.h"

namespace relaytest {

class SocketTcp : public RelayTest {
protected:
    void SetUp() override
    {
        RelayTest::SetUp();
        s_ = std::make_unique<QK_SOCKETTCP>();
        s_->initSocket();
    }
    void TearDown() override
    {
        for (SOCKET c : clients_)
            closesocket(c);
        if (s_)
            s_->teardown();
        s_.reset();
        RelayTest::TearDown();
    }

    SOCKET client(int port, const char* address = "127.0.0.1")
    {
        SOCKET c = connectLocal(port, address);
        if (c != INVALID_SOCKET)
            clients_.push_back(c);
        return c;
    }
    void drop(SOCKET c)
    {
        closesocket(c);
        std::erase(clients_, c);
    }

    // A main-link listener with its server thread.
    int startServer()
    {
        int port = freePort();
        EXPECT_EQ(s_->createServer(port), 1);
        s_->startThread();
        EXPECT_EQ(s_->running.load(), 1);
        return port;
    }

    // Connects a local client and takes its CONNECT_REQUEST.
    SOCKET connectAndExpectRequest(int port, uint16_t kind = KIND_CONTROL)
    {
        SOCKET c = client(port);
        EXPECT_NE(c, INVALID_SOCKET);
        Taken t;
        EXPECT_TRUE(takePacket(*s_->toPeer, &t));
        EXPECT_EQ(t.header.headerSize, A2A_HEADER_SIZE);
        EXPECT_EQ(t.header.kind, kind) << packetText(t.header);
        EXPECT_EQ(t.header.code, CONNECT_REQUEST) << packetText(t.header);
        EXPECT_EQ(t.header.port, s_->port);
        EXPECT_EQ(t.header.payloadSize, 0);
        EXPECT_TRUE(waitUntil([&] { return s_->state.load() == SOCKET_STATE_CONNECTED; }));
        return c;
    }

    // Connects `s` as a client to a test listener and returns the test's end
    // of the connection; small buffers (bytes, 0: the system's) make a reader
    // that does not read show at once.
    SOCKET connectOutward(QK_SOCKETTCP* s, int readerBuffer = 0, int relayBuffer = 0)
    {
        int port = 0;
        SOCKET l = listenLocal(&port);
        if (readerBuffer > 0)
            setsockopt(l, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&readerBuffer), sizeof readerBuffer);
        s->prepareClient(port, "127.0.0.1");
        if (relayBuffer > 0)
            setsockopt(s->sock.load(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&relayBuffer), sizeof relayBuffer);
        EXPECT_EQ(s->connectClient(), 1);
        SOCKET server = accept(l, nullptr, nullptr);
        closesocket(l);
        if (server != INVALID_SOCKET)
            clients_.push_back(server);
        return server;
    }

    std::unique_ptr<QK_SOCKETTCP> s_;
    std::vector<SOCKET> clients_;
};

} // namespace relaytest
