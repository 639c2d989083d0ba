// Proof that the delivery path allocates nothing: operator new is replaced in
// this executable and counts while a guard is armed around GetAudioData
// datagrams handled by the transport, exactly as the daemon's loop does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "InProcessDriver.h"

namespace {
std::atomic<bool> armed{false};
std::atomic<int> allocations{0};
}  // namespace

void* operator new(std::size_t size)
{
    if (armed.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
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
    const auto request = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 4096, 0, 1});
    const auto wrongLength = InProcessDriver::encodeCall(kMethodGetAudioData, {0, 4000, 0, 1});
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int noDescriptors[1];
    bool closeAfter = false;
    int delivered = 0;

    armed = true;
    for (int i = 0; i < 100; ++i) {
        driver.transport->handleDatagram(request.data(), request.size(), false, noDescriptors, 0, reply, sizeof reply, closeAfter);
        std::uint32_t result;
        std::memcpy(&result, reply, 4);
        delivered += result == kIOReturnSuccess;
        driver.transport->handleDatagram(wrongLength.data(), wrongLength.size(), false, noDescriptors, 0, reply, sizeof reply, closeAfter);
    }
    // The notifications the engine sends use the message built at registration.
    driver.engine()->stopAudioEngine();
    driver.engine()->startAudioEngine();
    armed = false;

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(delivered, 99);
    EXPECT_EQ(driver.notifications().size(), 3u);
}
