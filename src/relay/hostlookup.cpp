#include "relay/hostlookup.h"

#include "platform/winsock.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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
        return error != 0 ? error : WSAHOST_NOT_FOUND;
    }
    std::memcpy(address, h->h_addr_list[0], sizeof *address);
    return 0;
}

std::atomic<HostResolver> resolverInUse{systemResolver};

} // namespace

void setHostResolver(HostResolver resolver) { resolverInUse = resolver != nullptr ? resolver : systemResolver; }

bool HostLookup::start(const char* name, int* error)
{
    size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length >= HOSTLOOKUP_NAME_SIZE) {
        *error = WSAHOST_NOT_FOUND;
        return false;
    }
    auto shared = std::make_shared<Shared>();
    std::memcpy(shared->name, name, length + 1);
    try {
        std::thread(lookUp, shared).detach();
    } catch (const std::system_error&) {
        *error = WSATRY_AGAIN;
        return false;
    }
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
    int error = resolverInUse.load()(shared->name, &address);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->address = address;
    shared->error = error;
    shared->answered = true;
    shared->done.notify_all();
}
