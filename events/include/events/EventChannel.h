#pragma once
// Event channels: a shared-memory ring (65,536-byte area) plus a named
// semaphore that wakes a waiting consumer. Channel N carries the records of
// the handlers on transport N, inside the process and across processes alike.
//
// Names. POSIX shared memory and named semaphores live in one namespace for
// the whole machine, so every name that only this user's programs open
// carries the user's id: channel N's ring is "/_m_<N>.<uid>" and its
// semaphore "/_s_<N>.<uid>" (userScopedName). Channel 6 is the exception: the
// calibration tool, a separate program, opens "/_m_6" and "/_s_6" by those
// names. Any other ring of the system is named the same way as channels
// 0-5 and 7-9; in particular the controller's instance ring (the channel a
// second launch forwards its command line on) is
// userScopedName(instance key), "tapc_3cf7a8aa.<uid>", created with
// CSharedRing's consumer role by the running instance (which then owns and
// removes it) and opened with the producer role by a second launch.
//
// Ownership. Role 0 (consumer) creates both objects, role 1 (producer) opens
// them; both are private to the user (mode 0600). A name that belongs to
// another user is never used: the consumer is refused (EOpenProblem::
// kOtherUser) and logs one WARN line saying why. A second consumer of the
// same user (a second instance of a program) is refused with kInUse and
// leaves the first one's objects alone: only the consumer that created a
// name removes it. A consumer that could not create its channel retries with
// a back-off (reopenIfDue, waitAndDispatch on the channel) and never spins.
//
// Channels are created on first request by getChannel() and cached for the
// life of the process; a producer whose ring was not valid (its consumer did
// not exist yet) is retried on the next request. Every cached channel closes
// at process exit.
//
// Threading: getChannel() from control threads (it allocates on first use).
// One producer thread and one consumer thread per channel; reopenIfDue() only
// on the consumer's own thread, never for the render thread's channel 0.

#include "events/EventBase.h"
#include "events/Handler.h"
#include "events/SharedRing.h"

#include <semaphore.h>

#include <chrono>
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
    /// survives a crash) and creates a new one with count 0, mode 0600. Only
    /// the owner of the channel's ring calls it, so the name it removes is
    /// never a live one. A name that another user holds stays theirs.
    bool create(const std::string& name);
    /// Opens an existing semaphore of this user.
    bool open(const std::string& name);
    /// Closes it; the creator also removes the name.
    void close();
    bool isValid() const noexcept { return m_semaphore != nullptr; }
    /// Why the last create() or open() failed (kNone when it did not).
    EOpenProblem openProblem() const noexcept { return m_problem; }

    /// Wakes one waiter. Never blocks.
    void signal() noexcept;
    /// Waits at most `timeoutMs` on the monotonic clock. True when signalled.
    bool timedWait(uint32_t timeoutMs) noexcept;

private:
    sem_t* m_semaphore = nullptr;
    bool m_creator = false;
    EOpenProblem m_problem = EOpenProblem::kNone;
    std::string m_name;
};

class CEventChannel {
public:
    enum ERole : int { kConsumer = 0, kProducer = 1 };
    static constexpr uint32_t kDataSize = 65536;

    CEventChannel(int channel, ERole role);
    ~CEventChannel();

    /// Creates (consumer) or opens (producer) whichever of the ring and the
    /// semaphore is not open yet. True when the ring is valid.
    bool open();
    void close();
    /// Consumer: when the ring or the semaphore is not open, calls open() if
    /// the back-off allows (the wait doubles from 100 ms to 5 s after each
    /// failure). True when both are open.
    bool reopenIfDue();
    /// Why the channel is not fully open: the ring's problem, else the
    /// semaphore's (kNone when both are open).
    EOpenProblem problem() const noexcept;

    int channel() const noexcept { return m_channel; }
    ERole role() const noexcept { return m_role; }
    CSharedRing& ring() noexcept { return m_ring; }
    CNamedSemaphore& semaphore() noexcept { return m_semaphore; }

    /// Names made with the formats "%s_m_%d" and "%s_s_%d" and an empty
    /// prefix, then (every channel but 6) "." and the user's id.
    static std::string ringName(int channel);
    static std::string semaphoreName(int channel);

private:
    void reportProblem();

    int m_channel;
    ERole m_role;
    CSharedRing m_ring;
    CNamedSemaphore m_semaphore;
    EOpenProblem m_reported = EOpenProblem::kNone;
    std::chrono::steady_clock::time_point m_nextAttempt {};
    std::chrono::milliseconds m_backOff {0};
};

/// The channel the calibration tool writes into; its names carry no user.
inline constexpr int kCalibrationToolChannel = 6;

/// `base` followed by "." and this user's (effective) id: the name of every
/// ring or semaphore that only this user's programs open.
std::string userScopedName(const std::string& base);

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
/// at most `timeoutMs`; kEmpty when the wait times out or nothing came. Without
/// a semaphore it looks at the ring every 20 ms for that long instead, and
/// without a ring it sleeps: a consumer loop never spins.
int waitAndDispatch(CRingReader& reader, CNamedSemaphore& semaphore, uint32_t timeoutMs,
    uint32_t* eventId = nullptr) noexcept;

/// As above on a consumer channel (records dispatched on the transport of the
/// channel's number), first trying to open what is not open when the back-off
/// allows. For a worker thread's loop; not for the render thread.
int waitAndDispatch(CEventChannel& consumer, uint32_t timeoutMs, uint32_t* eventId = nullptr);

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
