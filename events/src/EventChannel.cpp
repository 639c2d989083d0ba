/*
 * Implements the per-user named semaphores, the channels that pair a shared ring with one, a
 * process-wide cache of channels keyed by number and role, and the post and dispatch paths over
 * them. A consumer channel opens its ring first and creates the semaphore only once it owns the
 * ring; a producer opens both by name, and getChannel reopens it until both are valid. Consumer
 * loops call waitAndDispatch, which retries opening on a back-off, waits on the semaphore or polls
 * the ring, then peeks, dispatches on the channel's transport and releases. postRecord copies a
 * record into the producer ring and signals the semaphore for channel 2.
 */
#include "events/EventChannel.h"

#include "tavro/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace event {

namespace {

// Step between looks at the ring when a consumer has no semaphore to wait on.
constexpr uint32_t kPollMilliseconds = 20;

void sleepFor(uint32_t milliseconds) noexcept
{
    // nanosleep writes the unslept rest back into `remaining`, so an interrupted sleep resumes
    // with what is left; e.g., 1500 ms becomes {1 s, 500,000,000 ns}.
    timespec remaining {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

// --- CNamedSemaphore --------------------------------------------------------

CNamedSemaphore::~CNamedSemaphore()
{
    close();
}

bool CNamedSemaphore::create(const std::string& name)
{
    // A repeated create first releases the previous semaphore, unlinking it when this object
    // created it.
    close();
    m_problem = EOpenProblem::kNone;
    m_name = CSharedRing::objectName(name);
    // Removing the old name before the exclusive create drops any count a crashed owner left
    // behind; if the unlink cannot remove it, sem_open fails with EEXIST.
    sem_unlink(m_name.c_str());
    sem_t* semaphore = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED) {
        // The name survived the unlink: another user's (the folder is sticky).
        m_problem = errno == EEXIST || errno == EACCES ? EOpenProblem::kOtherUser : EOpenProblem::kFailed;
        return false;
    }
    m_semaphore = semaphore;
    m_creator = true;
    return true;
}

bool CNamedSemaphore::open(const std::string& name)
{
    close();
    m_problem = EOpenProblem::kNone;
    m_name = CSharedRing::objectName(name);
    // glibc keeps a named semaphore as "sem.<name>" in /dev/shm; one that
    // another user put there is not ours to signal.
    struct stat status {};
    // m_name starts with "/" (objectName), so substr(1) drops it: "/_s_2.1000" is checked as
    // "/dev/shm/sem._s_2.1000". When stat fails, sem_open below decides, and ENOENT becomes
    // kNoConsumer.
    if (stat(("/dev/shm/sem." + m_name.substr(1)).c_str(), &status) == 0 && status.st_uid != geteuid()) {
        m_problem = EOpenProblem::kOtherUser;
        return false;
    }
    sem_t* semaphore = sem_open(m_name.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        m_problem = errno == ENOENT ? EOpenProblem::kNoConsumer
            : errno == EACCES      ? EOpenProblem::kOtherUser
                                   : EOpenProblem::kFailed;
        return false;
    }
    m_semaphore = semaphore;
    m_creator = false;
    return true;
}

void CNamedSemaphore::close()
{
    // Only the creator unlinks, so a producer closing never removes the consumer's name.
    if (m_semaphore != nullptr) {
        sem_close(m_semaphore);
        m_semaphore = nullptr;
        if (m_creator)
            sem_unlink(m_name.c_str());
    }
    m_creator = false;
}

void CNamedSemaphore::signal() noexcept
{
    if (m_semaphore != nullptr)
        sem_post(m_semaphore);
}

bool CNamedSemaphore::timedWait(uint32_t timeoutMs) noexcept
{
    if (m_semaphore == nullptr)
        return false;
    // The deadline is absolute on CLOCK_MONOTONIC, as sem_clockwait expects, so wall-clock changes
    // do not stretch it; e.g., now .900 s plus 250 ms gives tv_nsec 1,150,000,000, normalised to
    // one more second and 150,000,000.
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(timeoutMs / 1000);
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // An interrupted wait retries against the same absolute deadline, so signals do not lengthen
    // the total; a timeout or any other error returns false.
    for (;;) {
        if (sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// --- CEventChannel ----------------------------------------------------------

CEventChannel::CEventChannel(int channel, ERole role) : m_channel(channel), m_role(role) {}

CEventChannel::~CEventChannel()
{
    close();
}

std::string userScopedName(const std::string& base)
{
    return base + "." + std::to_string(geteuid());
}

std::string CEventChannel::ringName(int channel)
{
    char name[64];
    // Channel 3 gives "_m_3" and then "_m_3.<euid>"; channel 6 keeps "_m_6". objectName adds the
    // leading "/" later.
    std::snprintf(name, sizeof name, "%s_m_%d", "", channel);
    return channel == kCalibrationToolChannel ? std::string(name) : userScopedName(name);
}

std::string CEventChannel::semaphoreName(int channel)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_s_%d", "", channel);
    return channel == kCalibrationToolChannel ? std::string(name) : userScopedName(name);
}

bool CEventChannel::open()
{
    if (m_role == kConsumer) {
        // The ring first: its lock says whether this process owns the
        // channel, and only the owner may replace a stale semaphore.
        if (!m_ring.isValid()) {
            m_ring.create(ringName(m_channel), kDataSize, CSharedRing::kConsumer);
            // Channel 0's consumer is marked real-time, so its ring counts corruption instead of
            // logging.
            m_ring.setRealTimeConsumer(m_channel == transport::kRealTime);
        }
        // When the ring was refused (kInUse, kOtherUser), the semaphore is not touched, so a
        // second instance never unlinks the first one's semaphore.
        if (m_ring.isValid() && !m_semaphore.isValid())
            m_semaphore.create(semaphoreName(m_channel));
        reportProblem();
        return m_ring.isValid();
    }
    // For a producer the result reflects the ring alone; a semaphore that failed to open is
    // retried by getChannel.
    if (!m_ring.isValid())
        m_ring.create(ringName(m_channel), kDataSize, CSharedRing::kProducer);
    if (m_ring.isValid() && !m_semaphore.isValid())
        m_semaphore.open(semaphoreName(m_channel));
    return m_ring.isValid();
}

void CEventChannel::close()
{
    m_ring.close();
    m_semaphore.close();
}

EOpenProblem CEventChannel::problem() const noexcept
{
    // A ring that is not valid but recorded no problem is reported as kFailed, so kNone means both
    // objects are open.
    if (!m_ring.isValid())
        return m_ring.openProblem() == EOpenProblem::kNone ? EOpenProblem::kFailed : m_ring.openProblem();
    if (!m_semaphore.isValid())
        return m_semaphore.openProblem() == EOpenProblem::kNone ? EOpenProblem::kFailed : m_semaphore.openProblem();
    return EOpenProblem::kNone;
}

bool CEventChannel::reopenIfDue()
{
    if (m_ring.isValid() && m_semaphore.isValid())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextAttempt)
        return false;
    open();
    if (m_ring.isValid() && m_semaphore.isValid()) {
        m_backOff = std::chrono::milliseconds(0);
        return true;
    }
    using std::chrono::milliseconds;
    // After successive failures the wait runs 100, 200, 400, 800, 1600, 3200, 5000, 5000 ms; a
    // success resets it to 0 so the next failure starts again at 100. m_nextAttempt starts at the
    // clock's epoch, so the first call tries at once.
    m_backOff = std::min(std::max(m_backOff * 2, milliseconds(100)), milliseconds(5000));
    m_nextAttempt = now + m_backOff;
    return false;
}

void CEventChannel::reportProblem()
{
    // One line when a consumer's channel cannot be had, one when it can again.
    const EOpenProblem now = problem();
    // Logging happens on changes only; m_reported starts as kNone, so a channel that opens at the
    // first try logs nothing.
    if (now == m_reported)
        return;
    if (now == EOpenProblem::kNone) {
        TLOG_INFO("Event channel " << m_channel << " is open now");
    } else {
        const bool ringFailed = !m_ring.isValid();
        // Names the object that failed: the ring when it is not valid, else the semaphore.
        const std::string name = CSharedRing::objectName(ringFailed ? ringName(m_channel) : semaphoreName(m_channel));
        TLOG_WARN("Event channel " << m_channel << ": '" << name << "' " << describe(now) << "; "
                                   << (ringFailed ? "the channel stays closed" : "its consumer polls instead of waiting")
                                   << " and is tried again later");
    }
    m_reported = now;
}

// --- the channel cache ------------------------------------------------------

namespace {

struct ChannelCache {
    std::mutex mutex;
    // Keyed by (channel, role), so one process can hold a channel's consumer and producer as
    // separate objects.
    std::map<std::pair<int, int>, std::unique_ptr<CEventChannel>> channels;

    ~ChannelCache()
    {
        // Process exit: every cached channel closes its ring (the consumer
        // side removes the shared-memory names).
        std::lock_guard<std::mutex> lock(mutex);
        channels.clear();
    }
};

ChannelCache& cache()
{
    static ChannelCache instance;
    return instance;
}

}  // namespace

CEventChannel* getChannel(int channel, CEventChannel::ERole role)
{
    auto& channels = cache();
    std::lock_guard<std::mutex> lock(channels.mutex);
    // operator[] inserts an empty slot on first request, filled just below; entries leave only
    // through clear, so returned pointers stay valid until then.
    auto& entry = channels.channels[{channel, int(role)}];
    if (!entry) {
        entry = std::make_unique<CEventChannel>(channel, role);
        entry->open();
    } else if (role == CEventChannel::kProducer && (!entry->ring().isValid() || !entry->semaphore().isValid())) {
        // The consumer may have created the channel (or its semaphore) since
        // the last request.
        entry->open();
    }
    return entry.get();
}

void closeAllChannels()
{
    auto& channels = cache();
    std::lock_guard<std::mutex> lock(channels.mutex);
    channels.channels.clear();
}

// --- dispatching from rings -------------------------------------------------

int dispatchNext(CRingReader& reader, uint32_t* eventId) noexcept
{
    if (reader.ring == nullptr)
        return kEmpty;
    uint32_t payloadBytes = 0;
    const void* record = reader.ring->peek(&payloadBytes);
    if (record == nullptr)
        return kEmpty;
    // The payload size comes from a ring another process may write, so it is checked before
    // reading the identifier.
    if (payloadBytes < sizeof(uint32_t)) {
        // Too short to carry an identifier: nobody can handle it.
        reader.ring->release();
        return kNoHandler;
    }
    const uint32_t id = eventIdOf(record);
    if (eventId != nullptr)
        *eventId = id;
    // Release follows dispatch because handlers read the record in place; releasing first would
    // let the producer overwrite it.
    const int result = dispatchEvent(record, reader.transport);
    reader.ring->release();
    return result;
}

int waitAndDispatch(CRingReader& reader, CNamedSemaphore& semaphore, uint32_t timeoutMs,
    uint32_t* eventId) noexcept
{
    if (reader.ring == nullptr || !reader.ring->isValid()) {
        sleepFor(timeoutMs);
        return kEmpty;
    }
    // peek without release only looks; the record stays for dispatchNext.
    if (reader.ring->peek() == nullptr) {
        if (semaphore.isValid()) {
            if (!semaphore.timedWait(timeoutMs))
                return kEmpty;
        } else {
            // No semaphore to wait on: look at the ring now and then.
            for (uint32_t waited = 0; waited < timeoutMs && reader.ring->peek() == nullptr;) {
                const uint32_t step = std::min<uint32_t>(kPollMilliseconds, timeoutMs - waited);
                sleepFor(step);
                waited += step;
            }
        }
        // Rechecked because a signal can arrive without a record and the poll loop can end on
        // timeout.
        if (reader.ring->peek() == nullptr)
            return kEmpty;
    }
    return dispatchNext(reader, eventId);
}

int waitAndDispatch(CEventChannel& consumer, uint32_t timeoutMs, uint32_t* eventId)
{
    // The result is not needed: the call below sleeps on an invalid ring and polls when the
    // semaphore is missing.
    consumer.reopenIfDue();
    CRingReader reader {&consumer.ring(), uint32_t(consumer.channel())};
    return waitAndDispatch(reader, consumer.semaphore(), timeoutMs, eventId);
}

bool postRecord(int channel, const void* record, uint32_t bytes)
{
    CEventChannel* producer = getChannel(channel, CEventChannel::kProducer);
    CSharedRing& ring = producer->ring();
    if (!ring.isValid())
        return false;
    // `bytes` is the payload size; reserve adds the header. A full ring gives nullptr and the
    // record is dropped without retry.
    void* payload = ring.reserve(bytes);
    if (payload == nullptr)
        return false;
    std::memcpy(payload, record, bytes);
    // Published only after the copy, so the consumer never sees a partly written record.
    ring.commit(payload);
    // Other channels are not signalled here; their consumers find the record on the next
    // waitAndDispatch call, after the current wait times out.
    if (channel == transport::kWorker)
        producer->semaphore().signal();
    return true;
}

}  // namespace event
