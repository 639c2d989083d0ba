// Proof that the delivery path allocates nothing: operator new is replaced in
// this executable and counts while a guard is armed around GetAudioData
// datagrams handled by the transport, exactly as the daemon's loop does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "InProcessDriver.h"
#include "tavro/driver/RuntimeDirectory.h"

namespace {
// Counting happens only while this is set, so allocations made by the driver's setup, by gtest or
// by the checks afterwards are not counted.
std::atomic<bool> armed{false};
std::atomic<int> allocations{0};
}  // namespace

// Replaces the global operator new for this whole executable, so any allocation on the path under
// test is counted, including those inside library code. A zero-size request becomes malloc(1) so
// that a usable non-null pointer still comes back; when malloc fails, bad_alloc is thrown as the
// standard form does.
void* operator new(std::size_t size)
{
    if (armed.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
// Forwards to the scalar form so that array allocations are counted too.
void* operator new[](std::size_t size)
{
    return operator new(size);
}
// The memory came from malloc, so each delete form frees it; the sized forms ignore the size.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

using namespace tavro;
using tavro::test::InProcessDriver;
using tavro::test::TestBuffer;

TEST(DriverRealTime, GetAudioDataDoesNotAllocate)
{
    InProcessDriver driver;
    ASSERT_EQ(driver.registerPort(), kIOReturnSuccess);
    TestBuffer buffer(kIOBufferSize);
    driver.openAndStart(buffer);
    // The two requests differ only in their second value, 4096 against 4000.
    const auto request = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 4096, 0, 1});
    const auto wrongLength = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 4000, 0, 1});
    // The reply buffer lives on the stack, so nothing the handler writes into it needs the heap.
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int noDescriptors[1];
    bool closeAfter = false;
    int delivered = 0;

    armed = true;
    for (int i = 0; i < 100; ++i) {
        driver.transport->handleDatagram(request.data(), request.size(), false, noDescriptors, 0, reply, sizeof reply, closeAfter);
        std::uint32_t result;
        // The first four bytes of the reply hold the result code.
        std::memcpy(&result, reply, 4);
        delivered += result == kIOReturnSuccess;
        // This reply overwrites the buffer but is never read; only the counting of allocations
        // covers it.
        driver.transport->handleDatagram(wrongLength.data(), wrongLength.size(), false, noDescriptors, 0, reply, sizeof reply, closeAfter);
    }
    // The notifications the engine sends use the message built at registration.
    driver.engine()->stopAudioEngine();
    driver.engine()->startAudioEngine();
    // Disarmed before the checks, whose failure messages may allocate.
    armed = false;

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(delivered, 99);
    EXPECT_EQ(driver.notifications().size(), 3u);
}

namespace {

// One request to the in-process device service; the reply (and descriptors) come back on peer.
std::uint32_t serviceRequest(InProcessDriver& driver, daemon::DeviceService::Session& session, int peer, service::EOperation operation,
                             std::uint32_t value, std::vector<std::uint8_t>* payload = nullptr, int* descriptors = nullptr)
{
    // Value-initialised, so every field not set below is zero.
    service::ServiceRequest request{};
    request.operation = operation;
    // A hello carries the service's magic and version in place of the caller's value.
    request.values[0] = operation == service::kOpHello ? service::kServiceMagic : value;
    request.values[1] = operation == service::kOpHello ? service::kServiceVersion : 0;
    driver.service->handleDatagram(session, reinterpret_cast<const std::uint8_t*>(&request), sizeof request, nullptr, 0);
    std::uint8_t reply[512];
    int received[4];
    int count = 0;
    const ssize_t size = driver::receiveDatagram(peer, reply, sizeof reply, received, 4, &count);
    // Descriptors the caller did not ask for are closed so that they do not leak.
    for (int i = 0; i < count; ++i)
        if (descriptors != nullptr)
            descriptors[i] = received[i];
        else
            close(received[i]);
    // A reply shorter than its header returns 0xFFFFFFFF, so the caller's check against success
    // fails.
    if (size < ssize_t(sizeof(service::ServiceReplyHeader)))
        return 0xFFFFFFFF;
    if (payload != nullptr)
        payload->assign(reply + sizeof(service::ServiceReplyHeader), reply + size);
    service::ServiceReplyHeader header;
    std::memcpy(&header, reply, sizeof header);
    return header.result;
}

}  // namespace

TEST(DriverRealTime, MixingStreamsIntoDeliveredBlocksDoesNotAllocate)
{
    InProcessDriver driver;
    TestBuffer buffer(kIOBufferSize);
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    ASSERT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize}, nullptr, 0, buffer.fd).result, kIOReturnSuccess);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The service writes its replies to pair[0]'s session, and serviceRequest reads them from
    // pair[1].
    auto* session = driver.service->addSession(pair[0], family::Task{getpid(), getuid(), getgid()});
    ASSERT_EQ(serviceRequest(driver, *session, pair[1], service::kOpHello, 0), kIOReturnSuccess);

    // Four streams, each a quarter of a constant value.
    struct Ring {
        void* mapping;
        std::size_t size;
        int eventFd;
        std::uint32_t id;
    };
    std::vector<Ring> rings;
    for (int s = 0; s < 4; ++s) {
        std::vector<std::uint8_t> payload;
        int descriptors[2] = {-1, -1};
        ASSERT_EQ(serviceRequest(driver, *session, pair[1], service::kOpOpenStream, 0, &payload, descriptors), kIOReturnSuccess);
        service::StreamPayload stream;
        std::memcpy(&stream, payload.data(), sizeof stream);
        // descriptors[0] is the ring's shared memory and is closed once mapped; descriptors[1] is
        // kept until the end of the test.
        void* mapping = mmap(nullptr, stream.ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptors[0], 0);
        ASSERT_NE(mapping, MAP_FAILED);
        close(descriptors[0]);
        auto* header = static_cast<service::StreamRingHeader*>(mapping);
        auto* frames = reinterpret_cast<float*>(static_cast<std::uint8_t*>(mapping) + service::kStreamDataOffset);
        // Stream s fills its whole ring with 0.125 × (s + 1), that is 0.125, 0.25, 0.375 and 0.5;
        // these sum to 1.25, which is exact in float.
        for (std::uint32_t i = 0; i < stream.capacityFrames * stream.channels; ++i)
            frames[i] = 0.125f * float(s + 1);
        // Release ordering makes the sample stores above visible before the reader sees the ring
        // marked full.
        header->writeFrames.store(stream.capacityFrames, std::memory_order_release);
        rings.push_back({mapping, stream.ringBytes, descriptors[1], stream.streamId});
        ASSERT_EQ(serviceRequest(driver, *session, pair[1], service::kOpStartStream, stream.streamId), kIOReturnSuccess);
    }
    ASSERT_EQ(driver.engine()->getState(), family::EngineState::running);

    const auto request = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 4096, 0, 1});
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int noDescriptors[1];
    bool closeAfter = false;
    armed = true;
    // Twelve deliveries with mixing active, all inside the armed window.
    for (int i = 0; i < 12; ++i)
        driver.transport->handleDatagram(request.data(), request.size(), false, noDescriptors, 0, reply, sizeof reply, closeAfter);
    armed = false;
    EXPECT_EQ(allocations.load(), 0);
    // 0.125 + 0.25 + 0.375 + 0.5, exactly.
    EXPECT_EQ(buffer.floats()[0], 1.25f);
    // Both the first and the last of the 1024 samples checked hold the exact sum.
    EXPECT_EQ(buffer.floats()[1023], 1.25f);
    for (auto& ring : rings) {
        EXPECT_EQ(static_cast<service::StreamRingHeader*>(ring.mapping)->readFrames.load(), 11u * 512u);
        munmap(ring.mapping, ring.size);
        close(ring.eventFd);
    }
    // The session is removed before its socket is closed.
    driver.service->removeSession(*session);
    close(pair[0]);
    close(pair[1]);
}
