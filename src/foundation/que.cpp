/*
 * Implements the ring buffer declared in que.h. enqEntry copies into slot writeIndex, and
 * takeFront copies out of slot readIndex; each then steps its index modulo 30. count tells empty
 * from full when the two indices are equal, and every index change happens under mutex.
 */
#include "foundation/que.h"

#include "platform/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>

// If calloc fails, bad_alloc is thrown, so a constructed queue never has null slots.
QK_QUE::QK_QUE()
    : tag("QK_QUE"), count(0), writeIndex(0), readIndex(0),
      slots(static_cast<QueEntry*>(std::calloc(QUE_SLOT_COUNT, sizeof(QueEntry)))), sizes{}
{
    if (!slots)
        throw std::bad_alloc();
    reset();
}

void QK_QUE::FreeSlots::operator()(QueEntry* p) const { std::free(p); }

QK_QUE::~QK_QUE() = default;

void QK_QUE::reset()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        count.store(0);
        writeIndex = 0;
        readIndex = 0;
    }
    trace("RESET QUE\n");
}

int QK_QUE::enqEntry(uint32_t size, const void* data)
{
    if (size > QUE_ENTRY_SIZE) {
        trace("ENQENTRY DATA_SIZE_OVER:size=%u\n", size);
        return 0;
    }
    // Null data is accepted only for a zero-byte entry.
    if (!data && size > 0) {
        trace("ENQENTRY NO DATA:size=%u\n", size);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (count.load() >= QUE_SLOT_COUNT) {
        trace("ENQUE ENTRY_OVER\n");
        return 0;
    }
    if (size > 0)
        std::memcpy(slots[writeIndex].data, data, size);
    sizes[writeIndex] = size;
    // For example, writeIndex 29 wraps to 0.
    writeIndex = (writeIndex + 1) % QUE_SLOT_COUNT;
    count.fetch_add(1);
    return 1;
}

int QK_QUE::deqEntry(void* out)
{
    if (!out)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    return takeFront(out);
}

int QK_QUE::deqEntryUpTo(void* out, uint32_t limit)
{
    if (!out)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    // The size test and takeFront run under one lock, so the entry tested is the one taken. An
    // empty queue falls through to takeFront, which returns 0.
    if (count.load() > 0 && sizes[readIndex] > limit)
        return 0;
    return takeFront(out);
}

// The caller must already hold mutex.
int QK_QUE::takeFront(void* out)
{
    if (count.load() <= 0)
        return 0;
    std::memcpy(out, slots[readIndex].data, sizes[readIndex]);
    readIndex = (readIndex + 1) % QUE_SLOT_COUNT;
    count.fetch_sub(1);
    return 1;
}
