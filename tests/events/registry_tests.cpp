// Identifiers, handler registries and dispatch.
#include "events/Events.h"
#include "events/Handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Derives from CEventIdBase with itself as the argument, the same pattern the library events
// checked below use; value lets the journal show which event reached a handler.
struct CTestEvent : event::CEventIdBase<CTestEvent> {
    int32_t value = 0;
};
struct COtherEvent : event::CEventIdBase<COtherEvent> {};

// A function-local static shared by every Recorder and every test in this process, so each test
// clears it before it records anything.
std::vector<std::string>& journal()
{
    static std::vector<std::string> lines;
    return lines;
}

// N is the transport the handler registers on: two Recorder<1> objects both register on transport
// 1, and a Recorder<3> only on transport 3.
template <uint32_t N>
struct Recorder : event::CEventHandler<CTestEvent, N> {
    explicit Recorder(std::string name) : name(std::move(name)) {}
    void handle(const CTestEvent& e) override { journal().push_back(name + ":" + std::to_string(e.value)); }
    std::string name;
};

}  // namespace

TEST(EventIdentifiers, HashOfTheAbiTypeName)
{
    // Computed from the type name alone, as any other process would.
    EXPECT_EQ(event::hashTypeName(""), 0u);
    // "A" = 0x41: 0 * k ^ 0x41.
    EXPECT_EQ(event::hashTypeName("A"), 0x41u);
    // Bytes above 0x7f count as negative: 0 ^ 0xffffffe9 for 0xe9.
    EXPECT_EQ(event::hashTypeName("\xe9"), 0xffffffe9u);
    // Worked: after 'A' the hash is 0x41; the next byte first multiplies it by the constant, then
    // xors in 0x42.
    EXPECT_EQ(event::hashTypeName("AB"), (0x41u * 0x811C9DC5u) ^ 0x42u);
    EXPECT_EQ(CDspFilterEvent::id(), event::hashTypeName("15CDspFilterEvent"));
    EXPECT_EQ(tavroap::CSetFilteringStateEvent::id(), event::hashTypeName("N7tavroap23CSetFilteringStateEventE"));
    EXPECT_EQ(tavroap::CReloadFilterEvent::id(), event::hashTypeName("N7tavroap18CReloadFilterEventE"));
    EXPECT_EQ(CAnotherInstanceStartedEvent::id(), event::hashTypeName("28CAnotherInstanceStartedEvent"));
    // A constructed event already carries its type's identifier in m_eventId, with no explicit
    // assignment here.
    CTavroDeviceConnectedState state;
    EXPECT_EQ(state.m_eventId, CTavroDeviceConnectedState::id());
}

TEST(EventRegistry, HandlersRunInRegistrationOrderAndLeaveOnDestruction)
{
    journal().clear();
    CTestEvent e;
    e.value = 7;
    {
        Recorder<1> first("first");
        Recorder<1> second("second");
        Recorder<3> elsewhere("elsewhere");
        // Only the two transport-1 handlers run, in the order they were constructed; the
        // transport-3 one is not entered.
        EXPECT_EQ(event::dispatchEvent(&e, 1), event::kDispatched);
    }
    // Leaving the scope destroyed all three recorders, so their destructors removed them and the
    // same dispatch now finds no handler.
    EXPECT_EQ(journal(), (std::vector<std::string>{"first:7", "second:7"}));
    EXPECT_EQ(event::dispatchEvent(&e, 1), event::kNoHandler);
    COtherEvent other;
    EXPECT_EQ(event::dispatchEvent(&other, 3), event::kNoHandler);
}

TEST(EventRegistry, TransportNineIsNeverEntered)
{
    journal().clear();
    // A handler is constructed on this transport, yet dispatch still reports no handler and its
    // handle is never called.
    Recorder<event::transport::kUnregistered> never("never");
    CTestEvent e;
    EXPECT_EQ(event::dispatchEvent(&e, event::transport::kUnregistered), event::kNoHandler);
    EXPECT_TRUE(journal().empty());
}

TEST(EventRegistry, HandlerMayDispatchAndRegisterOnItsOwnTransport)
{
    // The registry lock is recursive: a handler that dispatches another event
    // on the same transport, or creates and removes a handler there, must not
    // deadlock, and the outer dispatch goes on safely.
    journal().clear();
    // During its own dispatch this handler constructs a transport-4 Recorder and dispatches a
    // CTestEvent there; "late:1" shows the new handler was reached, and it unregisters when handle
    // returns.
    struct Nested : event::CEventHandler<COtherEvent, 4> {
        void handle(const COtherEvent&) override
        {
            CTestEvent inner;
            inner.value = 1;
            journal().push_back("outer");
            Recorder<4> late("late");
            event::dispatchEvent(&inner, 4);
        }
    } nested;
    struct SelfRemoving : event::CEventHandler<COtherEvent, 4> {
        void handle(const COtherEvent&) override { journal().push_back("self"); }
    };
    // Heap-allocated so that Remover can destroy it in the middle of the outer dispatch.
    auto* selfRemoving = new SelfRemoving;
    struct Remover : event::CEventHandler<COtherEvent, 4> {
        SelfRemoving** target;
        void handle(const COtherEvent&) override
        {
            journal().push_back("remover");
            // Registered after SelfRemoving, so "self" is already journalled before this deletes
            // it; clearing the pointer turns the final delete into a no-op.
            delete *target;
            *target = nullptr;
        }
    } remover;
    remover.target = &selfRemoving;
    COtherEvent other;
    EXPECT_EQ(event::dispatchEvent(&other, 4), event::kDispatched);
    EXPECT_EQ(journal(), (std::vector<std::string>{"outer", "late:1", "self", "remover"}));
    delete selfRemoving;
}
