#pragma once
// Event handlers, their per-transport registries, and dispatch.
//
// A handler is entered into its transport's registry from construction to
// destruction (transport 9 is never entered). Each registry is an ordered map
// identifier -> handlers in registration order, guarded by one recursive,
// priority-inheriting mutex; handlers run while it is held, so a handler may
// post or dispatch further events on the same thread.
//
// Threading: registration on control threads; dispatch on the transport's
// consumer thread. Transport 0's lock is uncontended while streaming because
// its handlers are registered before streaming starts.

#include "events/EventBase.h"

#include <cstdint>

namespace event {

class CEventHandlerBase {
public:
    CEventHandlerBase(uint32_t eventId, uint32_t transport);
    virtual ~CEventHandlerBase();
    CEventHandlerBase(const CEventHandlerBase&) = delete;
    CEventHandlerBase& operator=(const CEventHandlerBase&) = delete;

    /// Called with the untyped record, on the transport's consumer thread.
    virtual void onEvent(const void* record) = 0;

    uint32_t eventId() const noexcept { return m_eventId; }
    uint32_t transport() const noexcept { return m_transport; }

private:
    uint32_t m_eventId;
    uint32_t m_transport;
};

/// Handler of records of type T on transport N; the owner implements handle().
template <typename T, uint32_t N>
class CEventHandler : public CEventHandlerBase {
public:
    CEventHandler() : CEventHandlerBase(T::id(), N) {}

    void onEvent(const void* record) override { handle(*static_cast<const T*>(record)); }
    virtual void handle(const T& event) = 0;
};

/// Dispatch results.
enum EDispatchResult : int {
    kDispatched = 0,  ///< at least one handler ran
    kEmpty = 1,       ///< nothing to dispatch (ring empty or wait timed out)
    kNoHandler = 2,   ///< no handler for the record's identifier on that transport
};

/// Calls every handler of the record's identifier on the transport, in
/// registration order, under the transport's registry lock. Returns
/// kDispatched or kNoHandler. Allocation-free.
int dispatchEvent(const void* record, uint32_t transport) noexcept;

namespace detail {
void registerHandler(CEventHandlerBase* handler);
void unregisterHandler(CEventHandlerBase* handler);
}  // namespace detail

}  // namespace event
