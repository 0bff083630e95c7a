/*
 * Single-producer, single-consumer ring without locks.
 *
 * One thread pushes, one other thread pops.  head is written only by the
 * producer, tail only by the consumer; each is published with release order
 * and read with acquire order, so a popped slot is always fully written.
 * With a capacity of N slots at most N - 1 items are queued at once.
 */
#ifndef _LocklessQueue_H_
#define _LocklessQueue_H_

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Quenlor {

template <typename T>
class LocklessQueue_SPSC {
public:
    explicit LocklessQueue_SPSC(uint16_t capacity = 500)
        : m_slots(capacity < 2 ? 2 : capacity), m_capacity(capacity < 2 ? 2 : capacity)
    {
    }
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    /* Producer: false (and the item untouched) when the ring is full. */
    bool push(T&& item)
    {
        uint16_t head = m_head.load(std::memory_order_relaxed);
        uint16_t next = (uint16_t)(head + 1 == m_capacity ? 0 : head + 1);
        if (next == m_tail.load(std::memory_order_acquire))
            return false;
        m_slots[next] = std::move(item);
        m_head.store(next, std::memory_order_release);
        return true;
    }

    /* Consumer: false when the ring is empty. */
    bool pop(T& out)
    {
        uint16_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire))
            return false;
        uint16_t next = (uint16_t)(tail + 1 == m_capacity ? 0 : tail + 1);
        out = std::move(m_slots[next]);
        m_slots[next] = T();
        m_tail.store(next, std::memory_order_release);
        return true;
    }

    bool empty() const
    {
        return m_tail.load(std::memory_order_acquire) == m_head.load(std::memory_order_acquire);
    }
    uint16_t capacity() const { return m_capacity; }

private:
    std::vector<T> m_slots;
    const uint16_t m_capacity;
    std::atomic<uint16_t> m_head{0};
    std::atomic<uint16_t> m_tail{0};
};

}  // namespace Quenlor

#endif /* _LocklessQueue_H_ */
