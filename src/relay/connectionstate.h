#pragma once
// How one tunnelled connection ends, as its relay thread sees it: the two
// directions (the local end's bytes towards the peer, the peer's towards the
// local end), each open or finished, plus the graceful drain and the abort.
// One table says what every event does in every state; the relay carries
// out the actions it names and nothing else decides an end.
#include <cstdint>

enum class ConnectionState : uint8_t {
    Closed,        // no connection
    Connecting,    // accepted or connecting, the peer's answer not yet in
    Open,          // both directions carry bytes
    LocalFinished, // the local end sent its FIN; the peer's bytes still go to it
    PeerFinished,  // the peer's end sent its FIN; the local end's bytes still go to it
    Draining,      // ended: the last bytes go to the local reader, then FIN and close
};

enum class ConnectionEvent : uint8_t {
    ConnectOk,     // the peer connected its end
    ConnectNg,     // the peer could not (also after an early CONNECT_OK)
    LocalFin,      // the local end's FIN, where the peer passes half-closes on
    LocalClose,    // the local end's FIN, where the peer knows no half-close
    LocalFailed,   // a reset or error of the local connection (read, write or pending)
    PeerHalfClose, // the peer's end sent its FIN (a marked DISCONNECT_REQUEST)
    PeerEnd,       // the peer ended the whole connection (DISCONNECT_REQUEST)
    PeerReset,     // the peer's end was reset (DISCONNECT_REQUEST marked reset)
    IdleHalfOpen,  // the peer finished long ago, and the local end sends nothing
    Delivered,     // draining: the reader has every byte, or is gone
    ConnectFailed, // this side's connect to the forward host failed (its CONNECT_NG is queued)
    LocalGone,     // the local end reset before a byte, while the peer connects
    PeerGone,      // the peer's end closed (not half-closed) before a byte, while this side connects
    Finish,        // the socket object is stopped on purpose: the peer's end, or the next connection
    Stop,          // the socket object is stopped half-way: its stream or the link is gone
};

// What the relay does on a transition, in this order.
enum ConnectionAction : uint8_t {
    ACTION_NONE = 0,
    ACTION_PASS_HALF_CLOSE = 1 << 0, // queue a DISCONNECT_REQUEST marked half-close
    ACTION_SHUTDOWN_SEND = 1 << 1,   // FIN to the local end (after the bytes before)
    ACTION_SEND_END = 1 << 2,        // queue a DISCONNECT_REQUEST (the whole connection)
    ACTION_ANSWER_END = 1 << 3,      // queue one where this body answers a peer's end
    ACTION_SEND_RESET = 1 << 4,      // queue a DISCONNECT_REQUEST marked reset
    ACTION_ABORT = 1 << 5,           // reset the local connection, drop what waits for it
    ACTION_CLOSE = 1 << 6,           // close the local connection now
    ACTION_DROP_TO_PEER = 1 << 7,    // the peer's end is gone: nothing more goes to it
};

struct ConnectionStep {
    ConnectionState next;
    uint8_t actions;
};

// The transition of `event` in `state`. An event a state does not expect
// leaves it as it is, with no action.
ConnectionStep stepConnection(ConnectionState state, ConnectionEvent event);

// A connection in this state still has bytes to move or hand over.
bool carriesBytes(ConnectionState state);
// The connection has ended towards the peer (draining or closed).
bool hasEnded(ConnectionState state);

const char* connectionStateName(ConnectionState state);
const char* connectionEventName(ConnectionEvent event);
