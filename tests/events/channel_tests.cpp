// Channels across threads and processes: posting, dispatch in order, the
// semaphore wake-up, a producer that comes first, a corrupt ring from another
// process, and the calibration tool's records on channel 6.
#include "events/EventChannel.h"
#include "events/Events.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CSequenceEvent : event::CEventIdBase<CSequenceEvent> {
    int32_t sequence = 0;
};

// Runs the peer program through the shell with the arguments joined by single unquoted spaces. It
// returns the peer's exit code, or -1 when the peer did not exit normally, for example when a
// signal ended it.
int runPeer(const std::vector<std::string>& args)
{
    std::string command = EVENTS_PEER;
    for (const auto& a : args)
        command += " " + a;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects everything the peer writes to standard output, read in pieces of up to 127 characters.
// The result is empty if the pipe cannot be opened, and the peer's exit status is discarded.
std::string peerOutput(const std::string& args)
{
    std::string output;
    FILE* pipe = popen((std::string(EVENTS_PEER) + " " + args).c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    return output;
}

// A channel number of this test process's own, so that parallel test runs
// never share a ring.
int privateChannel(int offset)
{
    // For example, pid 123456 with offset 3 gives 100000 + 23456 * 10 + 3 = 334563. Offsets 0 to 9
    // give distinct channels within one process.
    return 100000 + (getpid() % 100000) * 10 + offset;
}

// Appends the sequence of every event it handles, so a test can compare the whole list for loss,
// duplication and order.
template <uint32_t N>
struct SequenceRecorder : event::CEventHandler<CSequenceEvent, N> {
    std::vector<int32_t> seen;
    void handle(const CSequenceEvent& e) override { seen.push_back(e.sequence); }
};

}  // namespace

TEST(EventChannels, ProcessesAgreeOnIdentifiers)
{
    // The identifier the peer prints for each type string must equal id() computed in this
    // process. Otherwise a record posted by one process would not reach the matching handler in
    // the other.
    EXPECT_EQ(std::stoul(peerOutput("id N7tavroap23CSetFilteringStateEventE")),
        tavroap::CSetFilteringStateEvent::id());
    EXPECT_EQ(std::stoul(peerOutput("id 15CDspFilterEvent")), CDspFilterEvent::id());
}

TEST(EventChannels, RecordsFromAnotherProcessAreDispatchedInOrder)
{
    const int channel = privateChannel(1);
    auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
    ASSERT_TRUE(consumer->ring().isValid());
    SequenceRecorder<5> recorder;  // any transport will do for the reader
    event::CRingReader reader{&consumer->ring(), 5};
    // More records than the ring holds at once: the peer waits for room.
    std::thread peer([&] {
        EXPECT_EQ(runPeer({"post", std::to_string(channel), "N12_GLOBAL__N_114CSequenceEventE", "10000"}), 0);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Draining is what frees room for the peer while it waits. The 200 µs sleep on an empty ring
    // avoids spinning, and the deadline bounds the test if records go missing.
    while (recorder.seen.size() < 10000 && std::chrono::steady_clock::now() < deadline) {
        if (event::dispatchNext(reader) == event::kEmpty)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Joined before the checks, so the peer's own exit-code expectation has been evaluated.
    peer.join();
    ASSERT_EQ(recorder.seen.size(), 10000u);
    // Exactly 0 to 9999 in order means no record was lost, repeated or reordered, even though the
    // peer blocked for room.
    for (int32_t i = 0; i < 10000; ++i)
        ASSERT_EQ(recorder.seen[size_t(i)], i);
    consumer->close();
}

TEST(EventChannels, SemaphoreWakesAWaitingConsumer)
{
    const int channel = privateChannel(2);
    auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
    ASSERT_TRUE(consumer->semaphore().isValid());
    SequenceRecorder<5> recorder;
    event::CRingReader reader{&consumer->ring(), 5};
    // Nothing there: the wait times out and the ring is untouched.
    EXPECT_EQ(event::waitAndDispatch(reader, consumer->semaphore(), 50), event::kEmpty);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The extra argument makes the peer signal the semaphore after posting. The 100 ms sleep
        // lets the consumer be waiting first.
        EXPECT_EQ(runPeer({"post", std::to_string(channel), "N12_GLOBAL__N_114CSequenceEventE", "1", "signal"}), 0);
    });
    // A long time-out: only the peer's signal ends the wait early.
    EXPECT_EQ(event::waitAndDispatch(reader, consumer->semaphore(), 30000), event::kDispatched);
    peer.join();
    // A single record numbered from 0, so the posted sequence starts at 0.
    EXPECT_EQ(recorder.seen, std::vector<int32_t>{0});
    consumer->close();
}

TEST(EventChannels, ProducerBeforeConsumerDropsThenRetries)
{
    const int channel = privateChannel(3);
    CSequenceEvent e;
    e.sequence = 41;
    // No consumer exists yet, so the post fails. The record with 41 is dropped, not queued; only
    // 42 shows up below.
    EXPECT_FALSE(event::postEvent(channel, e));
    auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
    e.sequence = 42;
    EXPECT_TRUE(event::postEvent(channel, e));  // the cached producer is retried
    SequenceRecorder<5> recorder;
    event::CRingReader reader{&consumer->ring(), 5};
    EXPECT_EQ(event::dispatchNext(reader), event::kDispatched);
    EXPECT_EQ(event::dispatchNext(reader), event::kEmpty);
    EXPECT_EQ(recorder.seen, std::vector<int32_t>{42});
    consumer->close();
}

TEST(EventChannels, CorruptRingFromAnotherProcessIsSurvived)
{
    const int channel = privateChannel(4);
    auto* consumer = event::getChannel(channel, event::CEventChannel::kConsumer);
    SequenceRecorder<5> recorder;
    event::CRingReader reader{&consumer->ring(), 5};
    ASSERT_EQ(runPeer({"corrupt", std::to_string(channel)}), 0);
    // The damaged ring is reported as empty instead of yielding a record, and the damage is
    // counted once.
    EXPECT_EQ(event::dispatchNext(reader), event::kEmpty);
    EXPECT_EQ(consumer->ring().corruptionCount(), 1u);
    // Records posted after the corruption still arrive in order, so the reader recovered.
    ASSERT_EQ(runPeer({"post", std::to_string(channel), "N12_GLOBAL__N_114CSequenceEventE", "3"}), 0);
    while (event::dispatchNext(reader) != event::kEmpty) {
    }
    EXPECT_EQ(recorder.seen, (std::vector<int32_t>{0, 1, 2}));
    consumer->close();
}

TEST(EventChannels, CalibrationToolCommandsOnChannelSix)
{
    // The tool's program knows only the ring layout and the type names; an
    // unknown record between them is released and the rest still arrive.
    struct Handlers : event::CEventHandler<tavroap::CReloadFilterEvent, 6>,
                      event::CEventHandler<tavroap::CSetFilteringStateEvent, 6>,
                      event::CEventHandler<tavroap::CLockDeviceSettingsEvent, 6> {
        std::vector<std::string> seen;
        void handle(const tavroap::CReloadFilterEvent& e) override { seen.push_back(std::string("reload ") + e.path); }
        void handle(const tavroap::CSetFilteringStateEvent& e) override { seen.push_back("filtering " + std::to_string(e.filteringOn)); }
        void handle(const tavroap::CLockDeviceSettingsEvent& e) override { seen.push_back("lock " + std::to_string(e.lock)); }
    } handlers;
    auto* consumer = event::getChannel(6, event::CEventChannel::kConsumer);
    ASSERT_TRUE(consumer->ring().isValid());
    ASSERT_EQ(runPeer({"command6", "6"}), 0);
    // The tool's records are read with the external transport, not a numeric one as in the tests
    // above.
    event::CRingReader reader{&consumer->ring(), event::transport::kExternal};
    std::vector<int> results;
    int result;
    while ((result = event::dispatchNext(reader)) != event::kEmpty)
        results.push_back(result);
    // Four records in all; the unknown second one yields kNoHandler, and the loop carries on past
    // it.
    EXPECT_EQ(results, (std::vector<int>{event::kDispatched, event::kNoHandler, event::kDispatched, event::kDispatched}));
    // Only three strings are recorded, because the unknown record reaches no handler. The flags
    // print as 1 through std::to_string.
    EXPECT_EQ(handlers.seen, (std::vector<std::string>{"reload /tmp/room.filter", "filtering 1", "lock 1"}));
    consumer->close();
}
