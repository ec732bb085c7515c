// Windows Sockets shapes: argument checks, last error, byte order, lookups.
// The system calls are in winsock_sys.cpp.
#include "platform/winsock.h"

#include "platform/winsock_sys.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

namespace winsock {
namespace {

// Per-thread error number that WSAGetLastError reads. Failing paths below store it before
// returning SOCKET_ERROR, INVALID_SOCKET or null, so one thread's failure never overwrites another
// thread's error.
thread_local int lastError = 0;
// Number of successful WSAStartup calls not yet matched by WSACleanup. For example, two starts and
// one cleanup leave 1, and the socket calls still pass ready().
std::atomic<int> startCount{0};

// Socket calls start with this gate. It is true while startCount is above zero; otherwise it
// records WSANOTINITIALISED for WSAGetLastError.
bool ready()
{
    if (startCount.load(std::memory_order_acquire) > 0)
        return true;
    lastError = WSANOTINITIALISED;
    return false;
}

// Result of a winsock_sys call: negative is an error number.
int check(int64_t r)
{
    // A negative r carries the error number negated, so -10035 stores WSAEWOULDBLOCK and yields
    // SOCKET_ERROR. Zero or positive gives 0, so callers that need a count (send, recv,
    // ioctlsocket) keep r themselves.
    if (r < 0) {
        lastError = static_cast<int>(-r);
        return SOCKET_ERROR;
    }
    return 0;
}

bool readAddress(const sockaddr* name, int namelen, winsock_sys::Ipv4* out)
{
    // A null name, or a namelen below sizeof(sockaddr_in), gives WSAEFAULT. The family is checked
    // only after the length is known to cover it.
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        lastError = WSAEFAULT;
        return false;
    }
    sockaddr_in sa;
    // The address is copied into a local instead of being cast, so the caller's buffer is read
    // byte by byte whatever its alignment. Port and address stay in network order.
    std::memcpy(&sa, name, sizeof sa);
    if (sa.sin_family != AF_INET) {
        lastError = WSAEAFNOSUPPORT;
        return false;
    }
    *out = winsock_sys::Ipv4{sa.sin_addr.s_addr, sa.sin_port};
    return true;
}

// Writes an address for the caller; false (WSAEFAULT) when it does not fit.
bool writeAddress(const winsock_sys::Ipv4& a, sockaddr* name, int* namelen)
{
    // A null name means the caller did not ask for the address, which counts as success; namelen
    // is not read then.
    if (name == nullptr)
        return true;
    if (namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
        lastError = WSAEFAULT;
        return false;
    }
    sockaddr_in sa;
    // Zeroing clears sin_zero and any padding, so no leftover stack bytes reach the caller's
    // buffer.
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    sa.sin_addr.s_addr = a.addr;
    std::memcpy(name, &sa, sizeof sa);
    *namelen = static_cast<int>(sizeof sa);
    return true;
}

// Maps a Windows level and option pair to winsock_sys::Option. Any other pair gives false, which
// setsockopt and getsockopt report as WSAENOPROTOOPT.
bool optionOf(int level, int optname, winsock_sys::Option* out)
{
    using winsock_sys::Option;
    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_REUSEADDR: *out = Option::ReuseAddr; return true;
        case SO_KEEPALIVE: *out = Option::KeepAlive; return true;
        case SO_LINGER: *out = Option::Linger; return true;
        case SO_OOBINLINE: *out = Option::OobInline; return true;
        case SO_SNDBUF: *out = Option::SendBuffer; return true;
        case SO_RCVBUF: *out = Option::ReceiveBuffer; return true;
        case SO_ERROR: *out = Option::Error; return true;
        default: return false;
        }
    }
    if (level == IPPROTO_TCP && optname == TCP_NODELAY) {
        *out = Option::NoDelay;
        return true;
    }
    return false;
}

// Per-thread storage of gethostbyname's answer.
constexpr int kMaxAddresses = 16;
// Backing for the hostent that gethostbyname returns. entry points into name, aliases and
// addressList, and addressList[i] points at addresses[i], so every pointer stays inside this one
// per-thread object. addressList has one extra slot for the null terminator, and aliases holds
// only its terminating null.
struct HostStorage {
    char name[256];
    char* aliases[1];
    uint32_t addresses[kMaxAddresses];
    char* addressList[kMaxAddresses + 1];
    hostent entry;
};
// Being thread_local keeps each thread's answer valid until that thread's next gethostbyname.
thread_local HostStorage hostStorage;
thread_local char ntoaBuffer[16];

} // namespace

int WSAStartup(WORD versionRequested, WSADATA* data)
{
    // The request's low byte is the major version and its high byte the minor, the layout MAKEWORD
    // builds; MAKEWORD(2, 2) is 0x0202.
    BYTE major = static_cast<BYTE>(versionRequested & 0xff);
    BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    // WSAStartup returns its error directly instead of storing it in lastError.
    if (data == nullptr)
        return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    // A request below 1.1, such as 1.0, is refused, but wVersion still reports 2.2. The count is
    // not raised, so later calls keep failing with WSANOTINITIALISED.
    if (major < 1 || (major == 1 && minor < 1)) {
        data->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // A request above 2.2, such as 3.0, is granted as 2.2. Anything from 1.1 to 2.2 is echoed back
    // unchanged.
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : versionRequested;
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Zorvane sockets on POSIX");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    // Only a successful start is counted, and each later WSACleanup takes one back off.
    startCount.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int WSACleanup()
{
    int n = startCount.load(std::memory_order_acquire);
    // The compare-and-swap decrements only while the count is positive, so concurrent surplus
    // cleanups cannot drive it below zero. On failure compare_exchange_weak reloads n and the loop
    // retries.
    while (n > 0 && !startCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    // n is the value seen just before the decrement; zero means no start was left to end.
    if (n <= 0) {
        lastError = WSANOTINITIALISED;
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int error) { lastError = error; }

SOCKET socket(int af, int type, int protocol)
{
    if (!ready())
        return INVALID_SOCKET;
    if (af != AF_INET) {
        lastError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    winsock_sys::Kind kind;
    // Protocol 0 picks the type's own protocol. For example, SOCK_STREAM with IPPROTO_UDP falls
    // through to WSAEPROTONOSUPPORT, while an unknown type gets WSAESOCKTNOSUPPORT.
    if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) {
        kind = winsock_sys::Kind::Stream;
    } else if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) {
        kind = winsock_sys::Kind::Datagram;
    } else if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        lastError = WSAESOCKTNOSUPPORT;
        return INVALID_SOCKET;
    } else {
        lastError = WSAEPROTONOSUPPORT;
        return INVALID_SOCKET;
    }
    // open returns the new handle as a non-negative value or a negated error number, so one check
    // covers both outcomes.
    int64_t h = winsock_sys::open(kind);
    if (check(h) != 0)
        return INVALID_SOCKET;
    return static_cast<SOCKET>(h);
}

namespace {

// bind and connect: call with the caller's address.
int toAddress(SOCKET s, const sockaddr* name, int namelen,
              int (*call)(uint64_t, winsock_sys::Ipv4))
{
    if (!ready())
        return SOCKET_ERROR;
    winsock_sys::Ipv4 a;
    if (!readAddress(name, namelen, &a))
        return SOCKET_ERROR;
    // The call's result goes through check, so any non-negative return becomes 0 for the caller.
    return check(call(s, a));
}

} // namespace

int bind(SOCKET s, const sockaddr* name, int namelen)
{
    return toAddress(s, name, namelen, winsock_sys::bind);
}

int listen(SOCKET s, int backlog)
{
    if (!ready())
        return SOCKET_ERROR;
    return check(winsock_sys::listen(s, backlog));
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen)
{
    if (!ready())
        return INVALID_SOCKET;
    // The buffer is validated before accepting, so a too-small buffer fails without taking a
    // connection off the queue.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
        lastError = WSAEFAULT;
        return INVALID_SOCKET;
    }
    winsock_sys::Ipv4 peer{};
    int64_t h = winsock_sys::accept(s, &peer);
    if (check(h) != 0)
        return INVALID_SOCKET;
    // addr and addrlen were validated before the accept, so the address fits here; a null addr
    // skips the write.
    writeAddress(peer, addr, addrlen);
    return static_cast<SOCKET>(h);
}

int connect(SOCKET s, const sockaddr* name, int namelen)
{
    return toAddress(s, name, namelen, winsock_sys::connect);
}

int send(SOCKET s, const char* buf, int len, int flags)
{
    if (!ready())
        return SOCKET_ERROR;
    // Only MSG_OOB is accepted. A flags value of 3 (MSG_OOB with MSG_PEEK) gives WSAEOPNOTSUPP.
    if ((flags & ~MSG_OOB) != 0) {
        lastError = WSAEOPNOTSUPP;
        return SOCKET_ERROR;
    }
    // A zero-length call with a null buffer is let through; only a negative length or a null
    // buffer with bytes to move is refused.
    if (len < 0 || (buf == nullptr && len > 0)) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    int r = winsock_sys::send(s, buf, len, (flags & MSG_OOB) != 0);
    // On success r is the byte count and is returned unchanged.
    return check(r) != 0 ? SOCKET_ERROR : r;
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    if (!ready())
        return SOCKET_ERROR;
    // Only MSG_PEEK is accepted, so MSG_OOB cannot be used for reading here.
    if ((flags & ~MSG_PEEK) != 0) {
        lastError = WSAEOPNOTSUPP;
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    int r = winsock_sys::recv(s, buf, len, (flags & MSG_PEEK) != 0);
    return check(r) != 0 ? SOCKET_ERROR : r;
}

int shutdown(SOCKET s, int how)
{
    if (!ready())
        return SOCKET_ERROR;
    return check(winsock_sys::shutdown(s, how));
}

int closesocket(SOCKET s)
{
    if (!ready())
        return SOCKET_ERROR;
    return check(winsock_sys::close(s));
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp)
{
    if (!ready())
        return SOCKET_ERROR;
    // Every command needs argp, including FIONBIO, which only reads it.
    if (argp == nullptr) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    // Any nonzero value turns non-blocking mode on; zero restores blocking.
    if (cmd == FIONBIO)
        return check(winsock_sys::setNonBlocking(s, *argp != 0));
    if (cmd == FIONREAD || cmd == FIONWRITE || cmd == SIOCATMARK) {
        // All three queries return a non-negative count or flag, or a negated error. *argp is
        // written only on success.
        int r = cmd == FIONREAD    ? winsock_sys::bytesReadable(s)
                : cmd == FIONWRITE ? winsock_sys::bytesUnacknowledged(s)
                                   : winsock_sys::atUrgentMark(s);
        if (check(r) != 0)
            return SOCKET_ERROR;
        *argp = static_cast<u_long>(r);
        return 0;
    }
    // Any other command gives WSAEINVAL.
    lastError = WSAEINVAL;
    return SOCKET_ERROR;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    if (!ready())
        return SOCKET_ERROR;
    winsock_sys::Option option;
    if (!optionOf(level, optname, &option)) {
        lastError = WSAENOPROTOOPT;
        return SOCKET_ERROR;
    }
    // This check comes after optionOf, so an unknown option reports WSAENOPROTOOPT even when
    // optval is null.
    if (optval == nullptr || optlen < 1) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    int value = 0;
    if (option == winsock_sys::Option::Linger) {
        if (optlen < static_cast<int>(sizeof(linger))) {
            lastError = WSAEFAULT;
            return SOCKET_ERROR;
        }
        linger l;
        std::memcpy(&l, optval, sizeof l);
        // An off linger becomes -1 for winsock_sys. For example, {1, 0} passes 0 and {0, 30}
        // passes -1.
        value = l.l_onoff != 0 ? l.l_linger : -1; // -1: off
    } else if (optlen >= static_cast<int>(sizeof(int))) {
        std::memcpy(&value, optval, sizeof value);
    } else {
        // With fewer bytes than an int, only the first byte is read, so a one-byte BOOL of 1 gives
        // 1.
        value = static_cast<unsigned char>(optval[0]); // a one-byte BOOL
    }
    return check(winsock_sys::setOption(s, option, value));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen)
{
    if (!ready())
        return SOCKET_ERROR;
    winsock_sys::Option option;
    if (!optionOf(level, optname, &option)) {
        lastError = WSAENOPROTOOPT;
        return SOCKET_ERROR;
    }
    // The answer is always one int, so the buffer must hold at least sizeof(int) bytes.
    if (optval == nullptr || optlen == nullptr || *optlen < static_cast<int>(sizeof(int))) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    int value = 0;
    if (check(winsock_sys::getOption(s, option, &value)) != 0)
        return SOCKET_ERROR;
    std::memcpy(optval, &value, sizeof value);
    *optlen = static_cast<int>(sizeof value);
    return 0;
}

namespace {

// getsockname and getpeername: the address that query reads, for the caller.
int nameOf(SOCKET s, sockaddr* name, int* namelen, int (*query)(uint64_t, winsock_sys::Ipv4*))
{
    if (!ready())
        return SOCKET_ERROR;
    // Here a null name is an error, unlike in accept, because the address is the only result.
    // writeAddress then checks namelen.
    if (name == nullptr) {
        lastError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    winsock_sys::Ipv4 a{};
    if (check(query(s, &a)) != 0)
        return SOCKET_ERROR;
    return writeAddress(a, name, namelen) ? 0 : SOCKET_ERROR;
}

} // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen)
{
    return nameOf(s, name, namelen, winsock_sys::localName);
}

int getpeername(SOCKET s, sockaddr* name, int* namelen)
{
    return nameOf(s, name, namelen, winsock_sys::peerName);
}

hostent* gethostbyname(const char* name)
{
    if (!ready())
        return nullptr;
    if (name == nullptr) {
        lastError = WSAEFAULT;
        return nullptr;
    }
    HostStorage& h = hostStorage;
    // addressList has kMaxAddresses + 1 slots, so a full answer of 16 addresses still leaves room
    // for the null at addressList[n].
    int n = winsock_sys::resolve(name, h.addresses, kMaxAddresses);
    if (n < 0) {
        // resolve returns a negated error number, so -11001 stores WSAHOST_NOT_FOUND.
        lastError = -n;
        return nullptr;
    }
    // Copying through %s cuts a name longer than 255 characters and always terminates it.
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.aliases[0] = nullptr;
    for (int i = 0; i < n; ++i)
        h.addressList[i] = reinterpret_cast<char*>(&h.addresses[i]);
    h.addressList[n] = nullptr;
    h.entry.h_name = h.name;
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addressList;
    // The pointer refers to this thread's storage and is overwritten by the thread's next call.
    return &h.entry;
}

uint32_t inet_addr(const char* text)
{
    uint32_t a = 0;
    if (!winsock_sys::parseDotted(text, &a))
        return INADDR_NONE;
    return a;
}

char* inet_ntoa(in_addr address)
{
    uint32_t host = ntohl(address.s_addr);
    std::snprintf(ntoaBuffer, sizeof ntoaBuffer, "%u.%u.%u.%u", (host >> 24) & 0xff,
                  (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff);
    return ntoaBuffer;
}

u_short htons(u_short value)
{
    // Only little-endian hosts swap the two bytes: 0x1f90 (port 8080) becomes 0x901f. Big-endian
    // values are already in network order.
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<u_short>((value >> 8) | (value << 8));
    return value;
}
// A byte swap is its own inverse, so ntohs is the same operation.
u_short ntohs(u_short value) { return htons(value); }

uint32_t htonl(uint32_t value)
{
    // The four bytes are reversed: 0x7f000001 becomes 0x0100007f.
    if constexpr (std::endian::native == std::endian::little)
        return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) |
               (value >> 24);
    return value;
}
uint32_t ntohl(uint32_t value) { return htonl(value); }

// This call does not consult ready(), so it also works outside WSAStartup and WSACleanup.
int openSocketCount() { return winsock_sys::openCount(); }

} // namespace winsock
