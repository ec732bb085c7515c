#pragma once
// Bounded FIFO of A2A packets between a relay thread and the user-interface
// thread: 30 fixed slots of 30,976 bytes, allocated once, under one mutex.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

inline constexpr int QUE_SLOT_COUNT = 30;
inline constexpr uint32_t QUE_ENTRY_SIZE = 0x7900; // 30,976 bytes

struct QueEntry {
    unsigned char data[QUE_ENTRY_SIZE];
};

class QK_QUE {
public:
    QK_QUE();
    ~QK_QUE();
    QK_QUE(const QK_QUE&) = delete;
    QK_QUE& operator=(const QK_QUE&) = delete;

    // Discards every waiting entry.
    void reset();
    // Copies size bytes to the start of the next free slot: 1 stored, 0 when
    // size is above QUE_ENTRY_SIZE or the queue holds 30 entries.
    int enqEntry(uint32_t size, const void* data);
    // Copies the oldest entry, the bytes enqEntry stored, to the start of out
    // (which must hold QUE_ENTRY_SIZE bytes; those behind the entry stay as
    // they were) and frees its slot: 1 taken, 0 empty (out untouched).
    int deqEntry(void* out);
    // deqEntry of the oldest entry only when it holds at most `limit` bytes:
    // 1 taken, 0 empty or larger (out untouched). One look under the lock.
    int deqEntryUpTo(void* out, uint32_t limit);
    // The predicates below are given an entry's bytes and size, and are
    // called under the mutex (they must not use the queue).
    // deqEntry of the oldest entry only when `take` is true for it: 1 taken,
    // 0 empty or not taken (out untouched).
    template <class Take> int deqEntryIf(void* out, Take take);
    // Discards the entries at the front for which `drop` is true, up to the
    // first it keeps; the number discarded.
    template <class Drop> int dropAtFrontWhile(Drop drop);
    // Discards the newest entries for which `drop` is true, back to the
    // first it keeps; the number discarded.
    template <class Drop> int dropAtBackWhile(Drop drop);
    // Copies at most `limit` bytes of the oldest entry for which `match` is
    // true to out: 1 found, 0 none (out untouched).
    template <class Match> int copyFirst(void* out, uint32_t limit, Match match);

    char tag[8];
    // Entries waiting, 0-30; written under the mutex, readable without it as
    // a hint (e.g. 30 - count free slots).
    std::atomic<int32_t> count;
    int32_t writeIndex;
    int32_t readIndex;
    struct FreeSlots {
        void operator()(QueEntry* p) const;
    };
    // Zeroed by calloc: the pages of a slot become resident only once used.
    std::unique_ptr<QueEntry[], FreeSlots> slots;
    uint32_t sizes[QUE_SLOT_COUNT];   // bytes stored in each slot
    std::mutex mutex;

private:
    // Under the mutex: deqEntry's copy and release of the oldest entry.
    int takeFront(void* out);
};

template <class Take> int QK_QUE::deqEntryIf(void* out, Take take)
{
    if (!out)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (count.load() > 0 && !take(static_cast<const unsigned char*>(slots[readIndex].data), sizes[readIndex]))
        return 0;
    return takeFront(out);
}

template <class Drop> int QK_QUE::dropAtFrontWhile(Drop drop)
{
    std::lock_guard<std::mutex> lock(mutex);
    int dropped = 0;
    while (count.load() > 0 && drop(static_cast<const unsigned char*>(slots[readIndex].data), sizes[readIndex])) {
        readIndex = (readIndex + 1) % QUE_SLOT_COUNT;
        count.fetch_sub(1);
        ++dropped;
    }
    return dropped;
}

template <class Drop> int QK_QUE::dropAtBackWhile(Drop drop)
{
    std::lock_guard<std::mutex> lock(mutex);
    int dropped = 0;
    while (count.load() > 0) {
        int last = (writeIndex + QUE_SLOT_COUNT - 1) % QUE_SLOT_COUNT;
        if (!drop(static_cast<const unsigned char*>(slots[last].data), sizes[last]))
            break;
        writeIndex = last;
        count.fetch_sub(1);
        ++dropped;
    }
    return dropped;
}

template <class Match> int QK_QUE::copyFirst(void* out, uint32_t limit, Match match)
{
    if (!out)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0, slot = readIndex; i < count.load(); ++i, slot = (slot + 1) % QUE_SLOT_COUNT) {
        if (match(static_cast<const unsigned char*>(slots[slot].data), sizes[slot])) {
            std::memcpy(out, slots[slot].data, sizes[slot] < limit ? sizes[slot] : limit);
            return 1;
        }
    }
    return 0;
}
