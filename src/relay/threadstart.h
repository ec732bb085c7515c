#pragma once
// Where the relay starts its threads: std::thread, behind one seam through
// which a test makes a start fail as the system does when it has no thread
// left to give (std::system_error, "resource unavailable, try again").
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

enum class RelayThread {
    Relay,   // a socket's relay thread (startThread)
    Forward, // a socket's forward thread (executeSocketOnConnect)
    Lookup,  // a name lookup's thread (HostLookup)
};

// true: the start of a thread of this kind fails. Null: none fails.
using ThreadStartFault = bool (*)(RelayThread kind);
inline std::atomic<ThreadStartFault> threadStartFault{nullptr};

// Tests only; null puts the system's behaviour back.
inline void setThreadStartFault(ThreadStartFault fault) { threadStartFault = fault; }

// std::thread(f, args...), or the std::system_error it would throw.
template <class F, class... Args>
std::thread startRelayThread(RelayThread kind, F&& f, Args&&... args)
{
    ThreadStartFault fault = threadStartFault.load();
    if (fault != nullptr && fault(kind))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start refused");
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}
