/*
 * Client end of one playback stream. open() asks the device service for a stream and receives a
 * shared ring (a memfd) and a wake descriptor, then maps the ring. write() copies interleaved
 * float frames into the ring and publishes writeFrames, and the daemon advances readFrames as it
 * consumes them. Both positions are free-running 32-bit frame counters that are reduced modulo
 * capacity only to index the ring. Control calls go through the DeviceServiceClient passed to
 * open(), which is kept as a pointer until close().
 */
#include "tavro/driver/PlaybackStream.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavro::driver {

using namespace tavro::service;

IOReturn PlaybackStream::open(DeviceServiceClient& client, std::uint32_t minimumCapacity)
{
    close();
    std::vector<std::uint8_t> payload;
    ReceivedDescriptors descriptors;
    // minimumCapacity is only a request; the stream uses the capacity stated in the reply.
    const IOReturn result = client.request(kOpOpenStream, {minimumCapacity}, {}, &payload, &descriptors);
    if (result != kIOReturnSuccess)
        return result;
    StreamPayload info{};
    // Exactly two descriptors are expected: the ring's memfd first, then the wake descriptor. On
    // any early return, the ReceivedDescriptors destructor closes both.
    if (payload.size() < sizeof info || descriptors.count != 2)
        return kIOReturnError;
    std::memcpy(&info, payload.data(), sizeof info);
    // The memfd is not taken. After mmap the mapping keeps the memory alive, and the destructor
    // closes the descriptor when open returns.
    const int memfd = descriptors.descriptors[0];
    struct stat status {};
    // ringBytes must cover the data offset plus capacity frames of channels floats each. For
    // example, 1024 frames of 2 channels need kStreamDataOffset + 8192 bytes. The memfd must also
    // be at least ringBytes long, so that the whole mapping is backed.
    const std::size_t needed = kStreamDataOffset + std::size_t(info.capacityFrames) * info.channels * sizeof(float);
    if (info.channels == 0 || info.channels > kMaxChannels || info.capacityFrames == 0 || info.ringBytes < needed ||
        fstat(memfd, &status) != 0 || std::size_t(status.st_size) < info.ringBytes)
        return kIOReturnError;
    void* address = mmap(nullptr, info.ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (address == MAP_FAILED)
        return kIOReturnVMError;
    mapping = address;
    mappingSize = info.ringBytes;
    header = static_cast<StreamRingHeader*>(address);
    frames = reinterpret_cast<float*>(static_cast<std::uint8_t*>(address) + kStreamDataOffset);
    eventFd = descriptors.take(1);
    service = &client;
    id = info.streamId;
    sampleRate = info.sampleRate;
    channels = info.channels;
    capacity = info.capacityFrames;
    // The local write position starts from what the ring already holds, so pending() agrees with
    // the daemon from the first call on.
    writeFrames = header->writeFrames.load(std::memory_order_relaxed);
    return kIOReturnSuccess;
}

IOReturn PlaybackStream::followSource(std::uint32_t rate)
{
    return service != nullptr ? service->request(kOpFollowSource, {id, rate}) : kIOReturnNotOpen;
}

IOReturn PlaybackStream::start()
{
    return service != nullptr ? service->request(kOpStartStream, {id}) : kIOReturnNotOpen;
}

IOReturn PlaybackStream::stop()
{
    if (service == nullptr)
        return kIOReturnNotOpen;
    const IOReturn result = service->request(kOpStopStream, {id});
    return result;
}

void PlaybackStream::close()
{
    // The daemon is told only while the service connection is up; the mapping and the wake
    // descriptor are released either way.
    if (service != nullptr && service->isConnected())
        service->request(kOpCloseStream, {id});
    if (mapping != nullptr)
        munmap(mapping, mappingSize);
    if (eventFd >= 0)
        ::close(eventFd);
    service = nullptr;
    header = nullptr;
    frames = nullptr;
    mapping = nullptr;
    eventFd = -1;
    id = 0;
}

std::uint32_t PlaybackStream::pending() const noexcept
{
    if (header == nullptr)
        return 0;
    // Unsigned subtraction survives counter wrap: writeFrames 5 after wrapping and readFrames
    // 4294967291 give 10. The result is capped at capacity in case readFrames runs ahead of the
    // local count.
    const std::uint32_t filled = writeFrames - header->readFrames.load(std::memory_order_acquire);
    return filled > capacity ? capacity : filled;
}

std::uint32_t PlaybackStream::consumed() const noexcept
{
    return header != nullptr ? header->readFrames.load(std::memory_order_acquire) : 0;
}

std::uint32_t PlaybackStream::underruns() const noexcept
{
    return header != nullptr ? header->underruns.load(std::memory_order_relaxed) : 0;
}

std::uint32_t PlaybackStream::nonFiniteSamples() const noexcept
{
    return header != nullptr ? header->nonFiniteSamples.load(std::memory_order_relaxed) : 0;
}

bool PlaybackStream::invalidated() const noexcept
{
    return header == nullptr || header->status.load(std::memory_order_acquire) != kStreamOk || serviceGone();
}

bool PlaybackStream::serviceGone() const noexcept
{
    // The ring and the wake descriptor outlive a daemon that was killed; its
    // end shows only as the hang-up of the service connection.
    if (service == nullptr || service->socket() < 0)
        return header != nullptr;
    // Events 0 asks for nothing, but poll still reports hang-up, error and invalid-descriptor
    // conditions.
    pollfd entry{service->socket(), 0, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::uint32_t PlaybackStream::write(const float* source, std::uint32_t count) noexcept
{
    if (header == nullptr)
        return 0;
    // Copies at most room() frames and returns how many it copied; the caller keeps the rest and
    // retries.
    const std::uint32_t free = room();
    const std::uint32_t n = count < free ? count : free;
    for (std::uint32_t f = 0; f < n;) {
        // Copies in up to two runs around the ring's end. With capacity 1000, write position 900
        // and 250 frames, 100 frames go to the end and 150 go to the start.
        const std::uint32_t position = (writeFrames + f) % capacity;
        const std::uint32_t run = std::min(n - f, capacity - position);
        std::memcpy(frames + std::size_t(position) * channels, source + std::size_t(f) * channels, std::size_t(run) * channels * sizeof(float));
        f += run;
    }
    writeFrames += n;
    // The release store comes after the copy, so the daemon never sees a position ahead of the
    // samples it covers.
    header->writeFrames.store(writeFrames, std::memory_order_release);
    return n;
}

bool PlaybackStream::waitForRoom(int timeoutMilliseconds) noexcept
{
    // The service socket is watched with no events, so a daemon hang-up also ends the wait and
    // counts as woken.
    pollfd entries[2] = {{eventFd, POLLIN, 0}, {service != nullptr ? service->socket() : -1, 0, 0}};
    const bool woken = poll(entries, 2, timeoutMilliseconds) > 0;
    clearWake();
    return woken;
}

// Reads the wake descriptor's 8-byte value, and is true only when a full value was read.
bool PlaybackStream::clearWake() noexcept
{
    std::uint64_t value = 0;
    return eventFd >= 0 && read(eventFd, &value, sizeof value) == sizeof value;
}

}  // namespace tavro::driver
