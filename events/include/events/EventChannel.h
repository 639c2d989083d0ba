#pragma once
// Event channels: a shared-memory ring "_m_<N>" (65,536-byte area) plus a named
// semaphore "_s_<N>" that wakes a waiting consumer. Channel N carries the
// records of the handlers on transport N, inside the process and across
// processes alike.
//
// Role 0 (consumer) creates both objects, role 1 (producer) opens them. Both
// are private to the user (mode 0600). Channels are created on first request
// by getChannel() and cached for the life of the process; a producer whose
// ring was not valid (its consumer did not exist yet) is retried on the next
// request. Every cached channel closes at process exit.
//
// Threading: getChannel() from control threads (it allocates on first use).
// One producer thread and one consumer thread per channel.

#include "events/EventBase.h"
#include "events/Handler.h"
#include "events/SharedRing.h"

#include <semaphore.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace event {

/// A named counting semaphore shared between processes of one user.
class CNamedSemaphore {
public:
    CNamedSemaphore() = default;
    ~CNamedSemaphore();
    CNamedSemaphore(const CNamedSemaphore&) = delete;
    CNamedSemaphore& operator=(const CNamedSemaphore&) = delete;

    /// Creator: removes a stale semaphore of that name (so that no old count
    /// survives a crash) and creates a new one with count 0, mode 0600.
    bool create(const std::string& name);
    /// Opens an existing semaphore.
    bool open(const std::string& name);
    /// Closes it; the creator also removes the name.
    void close();
    bool isValid() const noexcept { return m_semaphore != nullptr; }

    /// Wakes one waiter. Never blocks.
    void signal() noexcept;
    /// Waits at most `timeoutMs` on the monotonic clock. True when signalled.
    bool timedWait(uint32_t timeoutMs) noexcept;

private:
    sem_t* m_semaphore = nullptr;
    bool m_creator = false;
    std::string m_name;
};

class CEventChannel {
public:
    enum ERole : int { kConsumer = 0, kProducer = 1 };
    static constexpr uint32_t kDataSize = 65536;

    CEventChannel(int channel, ERole role);
    ~CEventChannel();

    /// Creates (consumer) or opens (producer) the ring and the semaphore.
    bool open();
    void close();

    int channel() const noexcept { return m_channel; }
    ERole role() const noexcept { return m_role; }
    CSharedRing& ring() noexcept { return m_ring; }
    CNamedSemaphore& semaphore() noexcept { return m_semaphore; }

    /// Names made with the formats "%s_m_%d" and "%s_s_%d" and an empty prefix.
    static std::string ringName(int channel);
    static std::string semaphoreName(int channel);

private:
    int m_channel;
    ERole m_role;
    CSharedRing m_ring;
    CNamedSemaphore m_semaphore;
};

/// The cached channel (N, role), created on first request. Never null.
CEventChannel* getChannel(int channel, CEventChannel::ERole role);
/// Closes and forgets every cached channel (process exit; tests).
void closeAllChannels();

/// A ring together with the transport its records are dispatched on.
struct CRingReader {
    CSharedRing* ring = nullptr;
    uint32_t transport = transport::kUnregistered;
};

/// Dispatches the oldest record of the reader's ring and releases it.
/// Returns kEmpty when there is none, kDispatched when a handler ran, and
/// kNoHandler otherwise (the identifier goes to `eventId` when given).
/// Allocation-free; on a real-time ring it makes no system call.
int dispatchNext(CRingReader& reader, uint32_t* eventId = nullptr) noexcept;

/// As dispatchNext, but when the ring is empty waits once on the semaphore for
/// at most `timeoutMs`; kEmpty when the wait times out or nothing came.
int waitAndDispatch(CRingReader& reader, CNamedSemaphore& semaphore, uint32_t timeoutMs,
    uint32_t* eventId = nullptr) noexcept;

/// Copies `record` into a new record of channel N's producer ring. Channel 2
/// also signals its semaphore; channel 0 is never signalled (its consumer
/// polls). False when the ring is not valid or full: the record is dropped.
bool postRecord(int channel, const void* record, uint32_t bytes);

template <typename T>
bool postEvent(int channel, const T& record)
{
    static_assert(std::is_trivially_copyable_v<T>, "event records are copied byte for byte");
    return postRecord(channel, &record, uint32_t(sizeof(T)));
}

}  // namespace event
