#pragma once
// Delivery of event records on JUCE's message loop (transport 8).
//
// postToGui() copies a record into a CEventWrapper<T> message and posts it to
// a CGUIEventsHandler; when the message loop delivers it, the record is
// dispatched to the handlers registered on transport 8. The loop owns and
// deletes the message after delivery.
//
// Threading: post from any thread; handlers run on the message thread.

#include "events/Handler.h"

#include <juce_events/juce_events.h>

#include <type_traits>

namespace event {

/// A message of the message loop that carries one event record.
class CEventWrapperBase : public juce::Message {
public:
    /// The address of the carried record.
    virtual const void* getEvent() const noexcept = 0;
};

template <typename T>
class CEventWrapper final : public CEventWrapperBase {
public:
    static_assert(std::is_trivially_copyable_v<T>, "event records are copied byte for byte");
    explicit CEventWrapper(const T& record) : m_record(record) {}
    const void* getEvent() const noexcept override { return &m_record; }

private:
    T m_record;
};

/// Receives wrapped records on the message thread and dispatches them on
/// transport 8.
class CGUIEventsHandler : public juce::MessageListener {
public:
    void handleMessage(const juce::Message& message) override;

    /// Posts a copy of `record`; false when the message could not be posted
    /// (no message loop).
    template <typename T>
    bool post(const T& record)
    {
        return postMessageToList(new CEventWrapper<T>(record));
    }

private:
    bool postMessageToList(CEventWrapperBase* message);
};

}  // namespace event
