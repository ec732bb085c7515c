/*
 * Serves the FTP channel on the fixed port 21, using both links. The main link carries the control
 * connection. createDataLink opens the data-link listener on the local address the control
 * connection was reached on and records that connection's id. endUnusedDataLink, run every tick,
 * compares the recorded id with the control socket's current id and stops a listener that has
 * outlived its control connection.
 */
#include "relay/tcpmanagerforftp.h"

#include "platform/trace.h"

#include <cstring>

namespace {
constexpr int kFtpPort = 21;
}

QK_TCPMANAGERFORFTP::QK_TCPMANAGERFORFTP() : QK_TCPMANAGER(kFtpPort)
{
    std::memcpy(ftpTag, "QK_TCPMANAGERFORFTP", sizeof ftpTag);
    // The port is set again once the base has been built, and resetSockets runs again now that the
    // derived object is complete, so any override of it applies.
    port = kFtpPort;
    resetSockets();
}

void QK_TCPMANAGERFORFTP::closeAll()
{
    // Both links are closed, each logged as closeSocket decides.
    closeSocket(mainSocket);
    closeSocket(dataLinkSocket);
}

int QK_TCPMANAGERFORFTP::notifyTcpConnectRequest(int portNumber, const char* host, uint32_t connection)
{
    trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", portNumber);
    trace("port%d client sequence start\n", port);
    if (!mainSocket)
        trace("port%d_client create start\n", port);
    QK_SOCKETTCP* s = getMainSocket();
    // Stores the target and the peer's connection id in the main socket before its thread starts.
    s->prepareClient(portNumber, host, connection);
    // The FTP main link reports port 21 whatever it connects to.
    return connectInThread(s, host, port, "TCP接続: %s ポート番号=%d");
}

void QK_TCPMANAGERFORFTP::notifyTcpDisconnect(int portNumber)
{
    // Without a main socket nothing is logged, unlike the base, which always writes the line.
    if (!mainSocket)
        return;
    mainSocket->stopThread(ConnectionEvent::Finish);
    tcpLog("TCP切断: ポート番号=%d", portNumber);
}

int QK_TCPMANAGERFORFTP::createDataLink(int portNumber)
{
    // Where the control connection was reached; every interface when that is unknown.
    uint32_t address = mainSocket != nullptr ? mainSocket->localAddress.load() : 0;
    QK_SOCKETTCP* s = getDataLinkSocket();
    // On failure -1 is returned and the data-link object stays in place for the next attempt.
    if (!s->createServerAnyPort(portNumber, address != 0 ? address : INADDR_ANY))
        return -1;
    // The control connection's id at this moment; endUnusedDataLink checks it against the one in
    // use later. It is 0 without a main socket.
    dataLinkSession = mainSocket != nullptr ? mainSocket->connectionId.load() : 0;
    s->startThread();
    // The port actually bound is both logged and returned for the FTP text.
    tcpLog("サーバソケット作成: ポート番号=%d ", s->boundPort);
    return s->boundPort;
}

int QK_TCPMANAGERFORFTP::notifyDataLinkConnectRequest(int portNumber, const char* host,
                                                      uint32_t connection)
{
    trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", portNumber);
    QK_SOCKETTCP* s = getDataLinkSocket();
    s->prepareClient(portNumber, host, connection);
    // The data link logs the port it connects to, not 21.
    return connectInThread(s, host, portNumber, "TCP接続(datalink): %s ポート番号=%d");
}

void QK_TCPMANAGERFORFTP::notifyDataLinkConnectReply(int portNumber, int reply)
{
    trace("TCPMANAGER:notifyTcpConnectReply() port:%d, repCode:%d\n", portNumber, reply);
    deliverReply(dataLinkSocket, reply);
}

void QK_TCPMANAGERFORFTP::notifyDataLinkDisconnect(int portNumber)
{
    if (!dataLinkSocket)
        return;
    // Without a data-link socket nothing is logged.
    dataLinkSocket->stopThread(ConnectionEvent::Finish);
    tcpLog("TCP切断: ポート番号=%d", portNumber);
}

void QK_TCPMANAGERFORFTP::endUnusedDataLink()
{
    QK_SOCKETTCP* s = dataLinkSocket;
    if (s == nullptr || s->listenSock.load() == INVALID_SOCKET || s->state == SOCKET_STATE_CONNECTED)
        return;   // no listener, or its one data connection is under way
    QK_SOCKETTCP* control = mainSocket;
    // The listener is kept while the same control connection, by id, is still connected; a
    // reconnected control socket carries another id and ends it.
    if (control != nullptr && control->state == SOCKET_STATE_CONNECTED && control->connectionId == dataLinkSession)
        return;
    trace("TCPMANAGER: data-link listener port=%d outlived its control connection\n", s->boundPort);
    // The thread is stopped but the object is kept for the next createDataLink.
    s->stopThread();
    tcpLog("TCP切断: ポート番号=%d", s->boundPort);
}
