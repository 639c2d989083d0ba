// Records posted to the message loop reach the handlers of transport 8 on the
// message thread.
#include "events/Events.h"
#include "events/GuiEvents.h"

#include <gtest/gtest.h>

#include <thread>

// A record posted from another thread must be delivered once, on the message thread, only while
// this thread pumps the message loop.
TEST(GuiEvents, PostedRecordIsDispatchedOnTheMessageThread)
{
    // Records how many calls arrived, the last connected flag, and whether the call ran on the
    // message thread.
    struct Handler : event::CEventHandler<CTavroDeviceConnectedState, event::transport::kGui> {
        int calls = 0;
        bool connected = false;
        bool onMessageThread = false;
        void handle(const CTavroDeviceConnectedState& e) override
        {
            ++calls;
            connected = e.connected != 0;
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        }
    } handler;
    event::CGUIEventsHandler gui;
    // post runs on a separate thread so that delivery has to cross threads.
    std::thread poster([&] {
        CTavroDeviceConnectedState state;
        state.connected = 1;
        EXPECT_TRUE(gui.post(state));
    });
    poster.join();
    // Pumps the loop in 10 ms slices, stopping after the first delivery or after 100 slices.
    for (int i = 0; i < 100 && handler.calls == 0; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_TRUE(handler.connected);
    EXPECT_TRUE(handler.onMessageThread);
}
