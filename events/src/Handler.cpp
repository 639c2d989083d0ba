/*
 * Routes event records to handlers, keeping one registry per transport. A handler adds itself to
 * its transport's registry when constructed and removes itself when destroyed, unless that
 * transport is kUnregistered or out of range. dispatchEvent looks up the record's event id and
 * calls onEvent on each handler listed for it, in registration order, while holding that
 * registry's recursive lock.
 */
#include "events/Handler.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <vector>

namespace event {

uint32_t registerEventType(const char* typeName)
{
    return hashTypeName(typeName);
}

namespace {

/// The handlers of one transport. Created on first use and never destroyed,
/// so that handlers living in static objects can unregister at exit.
class CHandlerRegistry {
public:
    CHandlerRegistry()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Recursive so that a handler running inside dispatch can add or remove handlers of the
        // same transport without deadlocking on its own lock.
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }

    void add(CEventHandlerBase* handler)
    {
        Lock lock(m_mutex);
        m_handlers[handler->eventId()].push_back(handler);
    }

    void remove(CEventHandlerBase* handler)
    {
        Lock lock(m_mutex);
        auto entry = m_handlers.find(handler->eventId());
        if (entry == m_handlers.end())
            return;
        auto& list = entry->second;
        // Only the first match is erased, and an emptied list is dropped so that dispatch reports
        // kNoHandler for that id again.
        auto position = std::find(list.begin(), list.end(), handler);
        if (position != list.end())
            list.erase(position);
        if (list.empty())
            m_handlers.erase(entry);
    }

    int dispatch(const void* record) noexcept
    {
        Lock lock(m_mutex);
        const uint32_t id = eventIdOf(record);
        if (m_handlers.find(id) == m_handlers.end())
            return kNoHandler;
        // A handler may register or unregister handlers of this transport
        // (the lock is recursive), which may move or drop the list: look it
        // up again before every call.
        for (std::size_t i = 0;; ++i) {
            auto entry = m_handlers.find(id);
            if (entry == m_handlers.end() || i >= entry->second.size())
                break;
            entry->second[i]->onEvent(record);
        }
        return kDispatched;
    }

private:
    struct Lock {
        explicit Lock(pthread_mutex_t& mutex) : m(mutex) { pthread_mutex_lock(&m); }
        ~Lock() { pthread_mutex_unlock(&m); }
        pthread_mutex_t& m;
    };

    pthread_mutex_t m_mutex;
    std::map<uint32_t, std::vector<CEventHandlerBase*>> m_handlers;
};

CHandlerRegistry& registryOf(uint32_t transport)
{
    static CHandlerRegistry* registries[transport::kTransportCount] = {};
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // pthread_once builds every registry on the first call from any thread, so racing first
    // callers share the same objects.
    pthread_once(&once, [] {
        for (auto*& registry : registries)
            registry = new CHandlerRegistry();
    });
    // No bounds check here: both callers test transport against kTransportCount first.
    return *registries[transport];
}

}  // namespace

CEventHandlerBase::CEventHandlerBase(uint32_t eventId, uint32_t transport)
    : m_eventId(eventId), m_transport(transport)
{
    // An unlisted transport is never added, and the destructor's matching test skips its removal.
    if (m_transport < transport::kTransportCount && m_transport != transport::kUnregistered)
        registryOf(m_transport).add(this);
}

CEventHandlerBase::~CEventHandlerBase()
{
    if (m_transport < transport::kTransportCount && m_transport != transport::kUnregistered)
        registryOf(m_transport).remove(this);
}

int dispatchEvent(const void* record, uint32_t transport) noexcept
{
    if (transport >= transport::kTransportCount || transport == transport::kUnregistered)
        return kNoHandler;
    return registryOf(transport).dispatch(record);
}

}  // namespace event
