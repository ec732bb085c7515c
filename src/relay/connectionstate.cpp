#include "relay/connectionstate.h"

#include <array>
#include <cstddef>

namespace {

using S = ConnectionState;
using E = ConnectionEvent;

constexpr size_t kStates = static_cast<size_t>(S::Draining) + 1;
constexpr size_t kEvents = static_cast<size_t>(E::Stop) + 1;

struct Row {
    S state;
    E event;
    ConnectionStep step;
};

constexpr uint8_t kEndNow = ACTION_SEND_END | ACTION_CLOSE;
constexpr uint8_t kResetBoth = ACTION_SEND_RESET | ACTION_ABORT;
constexpr uint8_t kPeerReset = ACTION_ABORT | ACTION_DROP_TO_PEER;
// The forward host could not be reached: the client's connection is reset,
// and what it sent towards the peer has nowhere to go.
constexpr uint8_t kRefused = ACTION_ABORT | ACTION_DROP_TO_PEER;

// Every transition there is; anything else changes nothing.
constexpr Row kRows[] = {
    {S::Connecting, E::ConnectOk, {S::Open, ACTION_NONE}},
    {S::Connecting, E::ConnectNg, {S::Closed, kRefused}},
    {S::Connecting, E::PeerEnd, {S::Closed, ACTION_CLOSE}},
    {S::Connecting, E::PeerReset, {S::Closed, kPeerReset}},
    // A stop ends the connection half-way (the stream or the link is gone):
    // both ends see an error, never a finished transfer; a finish ends it
    // as the peer's end does.
    {S::Connecting, E::Finish, {S::Closed, kEndNow}},
    {S::Connecting, E::Stop, {S::Closed, kResetBoth}},
    // The end after the CONNECT_NG tells a peer that took an earlier CONNECT_OK.
    {S::Connecting, E::ConnectFailed, {S::Closed, kEndNow}},
    // Told at once, as a reset: the peer gives up a connect still under way.
    {S::Connecting, E::LocalGone, {S::Closed, kResetBoth}},
    {S::Connecting, E::PeerGone, {S::Closed, kEndNow}},

    {S::Open, E::LocalFin, {S::LocalFinished, ACTION_PASS_HALF_CLOSE}},
    {S::Open, E::LocalClose, {S::Draining, ACTION_SEND_END}},
    {S::Open, E::LocalFailed, {S::Closed, kResetBoth}},
    {S::Open, E::PeerHalfClose, {S::PeerFinished, ACTION_SHUTDOWN_SEND}},
    {S::Open, E::PeerEnd, {S::Draining, ACTION_ANSWER_END}},
    {S::Open, E::PeerReset, {S::Closed, kPeerReset}},
    {S::Open, E::ConnectNg, {S::Closed, kRefused}},
    {S::Open, E::Finish, {S::Closed, kEndNow}},
    {S::Open, E::Stop, {S::Closed, kResetBoth}},

    {S::LocalFinished, E::LocalFailed, {S::Closed, kResetBoth}},
    {S::LocalFinished, E::PeerHalfClose, {S::Draining, ACTION_SHUTDOWN_SEND}},
    {S::LocalFinished, E::PeerEnd, {S::Draining, ACTION_ANSWER_END}},
    {S::LocalFinished, E::PeerReset, {S::Closed, kPeerReset}},
    {S::LocalFinished, E::ConnectNg, {S::Closed, kRefused}},
    {S::LocalFinished, E::Finish, {S::Closed, kEndNow}},
    {S::LocalFinished, E::Stop, {S::Closed, kResetBoth}},

    {S::PeerFinished, E::LocalFin, {S::Draining, ACTION_PASS_HALF_CLOSE}},
    {S::PeerFinished, E::LocalClose, {S::Draining, ACTION_SEND_END}},
    {S::PeerFinished, E::LocalFailed, {S::Closed, kResetBoth}},
    {S::PeerFinished, E::PeerEnd, {S::Draining, ACTION_ANSWER_END}},
    {S::PeerFinished, E::PeerReset, {S::Closed, kPeerReset}},
    {S::PeerFinished, E::ConnectNg, {S::Closed, kRefused}},
    {S::PeerFinished, E::IdleHalfOpen, {S::Closed, kEndNow}},
    {S::PeerFinished, E::Finish, {S::Closed, kEndNow}},
    {S::PeerFinished, E::Stop, {S::Closed, kResetBoth}},

    // The connection has ended towards the peer; only the local end is left,
    // and the peer's, which may still hand its last bytes over: a reset here
    // reaches it too.
    {S::Draining, E::Delivered, {S::Closed, ACTION_CLOSE}},
    {S::Draining, E::LocalFailed, {S::Closed, kResetBoth}},
    {S::Draining, E::PeerReset, {S::Closed, kPeerReset}},
    {S::Draining, E::Finish, {S::Closed, ACTION_CLOSE}},
    {S::Draining, E::Stop, {S::Closed, kResetBoth}},
};

using Table = std::array<std::array<ConnectionStep, kEvents>, kStates>;

constexpr Table buildTable()
{
    Table table{};
    for (size_t s = 0; s < kStates; ++s)
        for (size_t e = 0; e < kEvents; ++e)
            table[s][e] = {static_cast<S>(s), ACTION_NONE};
    for (const Row& row : kRows)
        table[static_cast<size_t>(row.state)][static_cast<size_t>(row.event)] = row.step;
    return table;
}

constexpr Table kTable = buildTable();

} // namespace

ConnectionStep stepConnection(ConnectionState state, ConnectionEvent event)
{
    size_t s = static_cast<size_t>(state);
    size_t e = static_cast<size_t>(event);
    if (s >= kStates || e >= kEvents)
        return {state, ACTION_NONE};
    return kTable[s][e];
}

bool carriesBytes(ConnectionState state) { return state != S::Closed && state != S::Connecting; }

bool hasEnded(ConnectionState state) { return state == S::Closed || state == S::Draining; }

const char* connectionStateName(ConnectionState state)
{
    switch (state) {
    case S::Closed: return "closed";
    case S::Connecting: return "connecting";
    case S::Open: return "open";
    case S::LocalFinished: return "local-finished";
    case S::PeerFinished: return "peer-finished";
    case S::Draining: return "draining";
    }
    return "?";
}

const char* connectionEventName(ConnectionEvent event)
{
    switch (event) {
    case E::ConnectOk: return "connect-ok";
    case E::ConnectNg: return "connect-ng";
    case E::LocalFin: return "local-fin";
    case E::LocalClose: return "local-close";
    case E::LocalFailed: return "local-failed";
    case E::PeerHalfClose: return "peer-half-close";
    case E::PeerEnd: return "peer-end";
    case E::PeerReset: return "peer-reset";
    case E::IdleHalfOpen: return "idle-half-open";
    case E::Delivered: return "delivered";
    case E::Finish: return "finish";
    case E::ConnectFailed: return "connect-failed";
    case E::LocalGone: return "local-gone";
    case E::PeerGone: return "peer-gone";
    case E::Stop: return "stop";
    }
    return "?";
}
