// A playback stream of the device service, client side: the shared ring of
// float frames and its wake descriptor. Used by the ALSA plugin and the
// device-control tool.
//
// Threading: one writer thread. write() and the counters do not allocate or
// block; waitForRoom() blocks up to its time-out.
#pragma once

#include <cstdint>

#include "tavro/driver/DeviceServiceClient.h"

namespace tavro::driver {

class PlaybackStream {
public:
    PlaybackStream() = default;
    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;
    ~PlaybackStream() { close(); }

    // Opens a stream in the device's current format through the given service
    // connection, which must outlive the stream. The ring holds
    // service::kStreamCapacityFrames frames, or minimumCapacity when that is
    // larger (at most service::kMaxStreamCapacityFrames).
    IOReturn open(DeviceServiceClient& service, std::uint32_t minimumCapacity = 0);
    // Asks the device to take `rate` for this stream (kOpFollowSource). On
    // success the device runs at that rate and this stream, opened at the old
    // one, is invalidated: open a new one.
    IOReturn followSource(std::uint32_t rate);
    IOReturn start();
    // Stops; frames not yet consumed are discarded.
    IOReturn stop();
    void close();
    bool isOpen() const { return header != nullptr; }

    // Writes up to count interleaved frames; returns how many fitted.
    std::uint32_t write(const float* frames, std::uint32_t count) noexcept;
    std::uint32_t room() const noexcept { return capacity - pending(); }
    std::uint32_t pending() const noexcept;
    // Frames the daemon consumed since open (free-running, wraps at 2^32).
    std::uint32_t consumed() const noexcept;
    std::uint32_t written() const noexcept { return writeFrames; }
    std::uint32_t underruns() const noexcept;
    // Samples the daemon mixed as silence because they were not finite.
    std::uint32_t nonFiniteSamples() const noexcept;
    // The format changed or the device went away: close and open again.
    // Also true once the daemon is gone.
    bool invalidated() const noexcept;
    // The daemon ended (its connection hung up): nothing will be consumed any more.
    bool serviceGone() const noexcept;
    // Waits until the daemon consumed something (or the stream was
    // invalidated, or the daemon ended).
    bool waitForRoom(int timeoutMilliseconds) noexcept;
    // Clears the wake descriptor; returns true when it had been signalled.
    bool clearWake() noexcept;
    int wakeDescriptor() const { return eventFd; }

    std::uint32_t id = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t capacity = 0;

private:
    DeviceServiceClient* service = nullptr;
    service::StreamRingHeader* header = nullptr;
    float* frames = nullptr;
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    int eventFd = -1;
    std::uint32_t writeFrames = 0;
};

}  // namespace tavro::driver
