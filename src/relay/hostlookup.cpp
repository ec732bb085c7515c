/*
 * Runs each IPv4 name lookup on a detached thread and lets callers poll for the answer in time
 * slices. A process-wide registry holds one Shared record per name being looked up: start either
 * joins a matching record or creates one plus its thread, and wait blocks on that record's
 * condition variable. The thread resolves outside any lock, then removes the record under the
 * registry lock and publishes the answer under the record's own mutex.
 */
#include "relay/hostlookup.h"

#include "platform/winsock.h"
#include "relay/threadstart.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Kept alive by its lookup thread and every HostLookup that joined it; answered, address and error
// are written once, under mutex.
struct HostLookup::Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    uint32_t address = 0;
    int error = 0;
    char name[HOSTLOOKUP_NAME_SIZE];
};

namespace {

int systemResolver(const char* name, uint32_t* address)
{
    hostent* h = gethostbyname(name);
    if (h == nullptr || h->h_addr_list[0] == nullptr) {
        int error = WSAGetLastError();
        // gethostbyname may fail without setting an error, and the fallback keeps 0 meaning
        // success.
        return error != 0 ? error : WSAHOST_NOT_FOUND;
    }
    // Only the first address is taken: four bytes, already in network order.
    std::memcpy(address, h->h_addr_list[0], sizeof *address);
    return 0;
}

std::atomic<HostResolver> resolverInUse{systemResolver};

// The lookups under way, one per name: a lookup thread leaves it when its
// resolver has answered, before it hands the answer on. Never destroyed: a
// lookup thread may still answer while the process ends.
struct UnderWay {
    std::mutex mutex;
    std::vector<std::shared_ptr<HostLookup::Shared>> lookups;
    int threads = 0;
};

UnderWay& underWay()
{
    static auto* lookups = new UnderWay;
    return *lookups;
}

} // namespace

void setHostResolver(HostResolver resolver) { resolverInUse = resolver != nullptr ? resolver : systemResolver; }

int hostLookupThreads()
{
    auto& u = underWay();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.threads;
}

int hostLookupWaiters()
{
    auto& u = underWay();
    std::lock_guard<std::mutex> lock(u.mutex);
    long waiters = 0;
    for (const auto& lookup : u.lookups)
        waiters += lookup.use_count() - 2; // beside this list and the lookup's thread
    return static_cast<int>(waiters);
}

bool HostLookup::start(const char* name, int* error)
{
    size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length >= HOSTLOOKUP_NAME_SIZE) {
        *error = WSAHOST_NOT_FOUND;
        return false;
    }
    auto& u = underWay();
    // Held until return, so the new thread, which needs this lock after resolving, cannot
    // decrement threads before the increment below.
    std::lock_guard<std::mutex> lock(u.mutex);
    for (const auto& lookup : u.lookups) {
        if (std::strcmp(lookup->name, name) == 0) {
            shared_ = lookup;
            return true;
        }
    }
    auto shared = std::make_shared<Shared>();
    // The length was checked to be below HOSTLOOKUP_NAME_SIZE, so the name and its terminator fit.
    std::memcpy(shared->name, name, length + 1);
    u.lookups.push_back(shared);
    try {
        startRelayThread(RelayThread::Lookup, lookUp, shared).detach();
    } catch (const std::system_error&) {
        // The record just pushed is last and no thread holds it, so popping it undoes the
        // registration.
        u.lookups.pop_back();
        *error = WSATRY_AGAIN;
        return false;
    }
    ++u.threads;
    shared_ = std::move(shared);
    return true;
}

int HostLookup::wait(std::chrono::milliseconds slice, uint32_t* address, int* error)
{
    if (!shared_) {
        *error = WSAHOST_NOT_FOUND;
        return -1;
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The predicate also catches an answer given before this wait began, and it ignores spurious
    // wakeups.
    if (!shared_->done.wait_for(lock, slice, [this] { return shared_->answered; }))
        return 0;
    if (shared_->error != 0) {
        *error = shared_->error;
        return -1;
    }
    *address = shared_->address;
    return 1;
}

void HostLookup::lookUp(std::shared_ptr<Shared> shared)
{
    uint32_t address = 0;
    // Called without any lock, so a slow resolver delays only this thread.
    int error = resolverInUse.load()(shared->name, &address);
    auto& u = underWay();
    std::lock_guard<std::mutex> registry(u.mutex);
    // From here on a lookup of the name asks the resolver again.
    for (auto it = u.lookups.begin(); it != u.lookups.end(); ++it) {
        if (*it == shared) {
            u.lookups.erase(it);
            break;
        }
    }
    {
        // The record's mutex is taken inside the registry lock here; wait takes only the record's
        // mutex.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->address = address;
        shared->error = error;
        shared->answered = true;
        shared->done.notify_all();
    }
    --u.threads;
}
