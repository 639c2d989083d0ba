#include "events/EventChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace event {

// --- CNamedSemaphore --------------------------------------------------------

CNamedSemaphore::~CNamedSemaphore()
{
    close();
}

bool CNamedSemaphore::create(const std::string& name)
{
    close();
    m_name = CSharedRing::objectName(name);
    sem_unlink(m_name.c_str());
    sem_t* semaphore = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED)
        return false;
    m_semaphore = semaphore;
    m_creator = true;
    return true;
}

bool CNamedSemaphore::open(const std::string& name)
{
    close();
    m_name = CSharedRing::objectName(name);
    sem_t* semaphore = sem_open(m_name.c_str(), 0);
    if (semaphore == SEM_FAILED)
        return false;
    m_semaphore = semaphore;
    m_creator = false;
    return true;
}

void CNamedSemaphore::close()
{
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
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(timeoutMs / 1000);
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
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

std::string CEventChannel::ringName(int channel)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_m_%d", "", channel);
    return name;
}

std::string CEventChannel::semaphoreName(int channel)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_s_%d", "", channel);
    return name;
}

bool CEventChannel::open()
{
    if (m_role == kConsumer) {
        m_semaphore.create(semaphoreName(m_channel));
        const bool valid = m_ring.create(ringName(m_channel), kDataSize, CSharedRing::kConsumer);
        m_ring.setRealTimeConsumer(m_channel == transport::kRealTime);
        return valid;
    }
    const bool valid = m_ring.create(ringName(m_channel), kDataSize, CSharedRing::kProducer);
    if (valid && !m_semaphore.isValid())
        m_semaphore.open(semaphoreName(m_channel));
    return valid;
}

void CEventChannel::close()
{
    m_ring.close();
    m_semaphore.close();
}

// --- the channel cache ------------------------------------------------------

namespace {

struct ChannelCache {
    std::mutex mutex;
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
    auto& entry = channels.channels[{channel, int(role)}];
    if (!entry) {
        entry = std::make_unique<CEventChannel>(channel, role);
        entry->open();
    } else if (role == CEventChannel::kProducer && !entry->ring().isValid()) {
        // The consumer may have created the channel since the last request.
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
    if (payloadBytes < sizeof(uint32_t)) {
        // Too short to carry an identifier: nobody can handle it.
        reader.ring->release();
        return kNoHandler;
    }
    const uint32_t id = eventIdOf(record);
    if (eventId != nullptr)
        *eventId = id;
    const int result = dispatchEvent(record, reader.transport);
    reader.ring->release();
    return result;
}

int waitAndDispatch(CRingReader& reader, CNamedSemaphore& semaphore, uint32_t timeoutMs,
    uint32_t* eventId) noexcept
{
    if (reader.ring == nullptr)
        return kEmpty;
    if (reader.ring->peek() == nullptr) {
        if (!semaphore.timedWait(timeoutMs))
            return kEmpty;
        if (reader.ring->peek() == nullptr)
            return kEmpty;
    }
    return dispatchNext(reader, eventId);
}

bool postRecord(int channel, const void* record, uint32_t bytes)
{
    CEventChannel* producer = getChannel(channel, CEventChannel::kProducer);
    CSharedRing& ring = producer->ring();
    if (!ring.isValid())
        return false;
    void* payload = ring.reserve(bytes);
    if (payload == nullptr)
        return false;
    std::memcpy(payload, record, bytes);
    ring.commit(payload);
    if (channel == transport::kWorker)
        producer->semaphore().signal();
    return true;
}

}  // namespace event
