#pragma once
// The IPv4 lookup of a forward host's name on a thread of its own, so that
// the thread that waits for it can give it up: a name server that does not
// answer holds only the lookup's own thread, which ends by itself once the
// resolver gives up and frees what it shares with its waiters.
//
// A lookup of a name already under way is shared: every waiter of that name
// takes the one answer, and waiters that gave up hold no thread each. The
// answer is shared only while the lookup is under way; a lookup started
// after it has answered asks the resolver again (whose own cache decides).
#include <chrono>
#include <cstdint>
#include <memory>

inline constexpr int HOSTLOOKUP_NAME_SIZE = 260;

// What a lookup thread asks: the first IPv4 address of `name` (network order)
// into *address and 0, or a Windows Sockets error.
using HostResolver = int (*)(const char* name, uint32_t* address);
// The resolver every later lookup uses; null: the system's (gethostbyname).
// Tests put in one that answers late.
void setHostResolver(HostResolver resolver);
// Lookup threads that have not finished (each of a different name).
int hostLookupThreads();
// Waiters of the lookups under way (tests).
int hostLookupWaiters();

class HostLookup {
public:
    HostLookup() = default;
    // Gives the lookup up if it is still under way (the lookup goes on for
    // its other waiters, or alone until the resolver answers).
    ~HostLookup() = default;
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Starts looking up `name` (shorter than HOSTLOOKUP_NAME_SIZE), or joins
    // the lookup of that name under way. false, with the error in *error,
    // when no lookup could be started (WSATRY_AGAIN: no thread for it).
    bool start(const char* name, int* error);
    // Waits at most `slice` for the answer: 1 with the address (network
    // order), -1 with the lookup's error (a Windows Sockets number), 0 not yet.
    int wait(std::chrono::milliseconds slice, uint32_t* address, int* error);

    // One lookup and its answer, shared by its waiters and its thread
    // (opaque: defined where the lookups are made).
    struct Shared;

private:
    // The lookup thread's body; it keeps `shared` alive until it has answered.
    static void lookUp(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};
