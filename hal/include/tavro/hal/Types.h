#pragma once
// Value types of the controller's audio hardware layer: object ids, property
// names, stream descriptions, buffer lists, time stamps and the IO and listener
// procedure signatures.
//
// Units: sample rates in Hz (double), sizes in frames unless a name says
// bytes, volumes in dB, host times in CLOCK_MONOTONIC nanoseconds.

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::hal {

/// An audio device as the layer numbers it. Ids are handed out once per
/// process and never reused, so a stale id simply finds no device.
using DeviceId = std::uint32_t;
constexpr DeviceId kNoDevice = 0;

/// An IO procedure registration on one device; 0 = none.
using IOProcId = std::uint32_t;
constexpr IOProcId kNoIOProc = 0;

/// Result of every operation: 0 success, otherwise one of the codes below.
using Status = std::int32_t;
enum : Status {
    kOk = 0,
    kErrUnknownDevice = 1,     ///< no such device (never existed or gone)
    kErrUnknownProperty = 2,   ///< the device has no such property / element / stream
    kErrNotSettable = 3,       ///< the property exists but cannot be changed
    kErrUnsupportedFormat = 4, ///< no available format matches the request
    kErrBadArgument = 5,       ///< out-of-range value, null pointer, unknown id
    kErrIllegalOperation = 6,  ///< not possible in the current state
    kErrHardware = 7,          ///< the device (or its service) refused or failed
    kErrTooManyIOProcs = 8,
};
/// A short English name of a status code (for logs and tools).
const char* statusName(Status status);

/// The side of a device an address refers to. Devices of this layer play
/// only; the input side of every device is empty.
enum class Direction : std::uint8_t { Output = 0, Input = 1 };

/// Properties of the system object and of devices.
enum class Property : std::uint32_t {
    // system
    Devices = 1,             ///< the device list changed
    DefaultOutputDevice,
    IsInitingOrExiting,
    SleepingIsAllowed,
    UnloadingIsAllowed,
    // device
    Name = 100,
    UniqueIdentifier,
    Streams,                 ///< the stream list of a side
    StreamConfiguration,     ///< the IO buffer list of a side
    StreamFormat,            ///< the IO format (float32 interleaved) of a stream
    PhysicalFormat,          ///< the hardware format of a stream
    AvailablePhysicalFormats,
    NominalSampleRate,
    BufferFrameSize,
    SafetyOffset,
    IsRunning,
    VolumeDecibels,
    Mute,
};
const char* propertyName(Property property);

/// Element 0 is the master element of a side; channels are numbered from 1.
constexpr std::uint32_t kMasterElement = 0;

// Format ids and flags of a stream description.
constexpr std::uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

/// The format of one stream. As the argument of a setter, any field that is 0
/// means "whatever the device has that fits".
struct StreamDescription {
    double sampleRate = 0;
    std::uint32_t formatId = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;

    bool operator==(const StreamDescription& other) const;
    bool operator!=(const StreamDescription& other) const { return !(*this == other); }
};

/// Linear PCM description: packed, interleaved, little endian; float when
/// bitsPerChannel is 32 and `isFloat`, signed integer otherwise.
StreamDescription makeLinearPCM(double sampleRate, std::uint32_t channels,
                                std::uint32_t bitsPerChannel, bool isFloat);
/// What IO procedures see: float32 interleaved at the given rate and width.
inline StreamDescription makeFloat32(double sampleRate, std::uint32_t channels) {
    return makeLinearPCM(sampleRate, channels, 32, true);
}
std::string describe(const StreamDescription& format);

struct RateRange {
    double minimum = 0;
    double maximum = 0;
};
/// One available physical format: a description (its sampleRate 0 when the
/// whole range is supported) and the range of rates it runs at.
struct RangedFormat {
    StreamDescription format;
    RateRange rateRange;
};

/// One IO buffer: `channels` interleaved float32 channels of `byteSize` bytes.
struct Buffer {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    void* data = nullptr;
};
/// The output buffers of one IO cycle, one per stream, in stream order.
constexpr std::uint32_t kMaxBuffers = 16;
struct BufferList {
    std::uint32_t count = 0;
    Buffer buffers[kMaxBuffers];
};

/// Shape of one buffer of the stream configuration (no data).
struct BufferShape {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
};

/// Flags of a time stamp.
constexpr std::uint32_t kTimeStampSampleTimeValid = 1;
constexpr std::uint32_t kTimeStampHostTimeValid = 2;
constexpr std::uint32_t kTimeStampDeadlineValid = 4;
/// When a cycle's output reaches the device: its position in frames since the
/// device started and its host time (CLOCK_MONOTONIC ns). In the cycle's own
/// time stamp (`now`), a device that misses audio when a cycle runs late also
/// gives the host time by which the IO procedures must have returned.
struct TimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    std::uint32_t flags = 0;
    std::uint64_t deadline = 0;  ///< with kTimeStampDeadlineValid
};

/// An IO procedure: called once per cycle on the device's IO thread with the
/// time the output will be heard and the output buffers, zero-filled. Must not
/// allocate, lock or block. Its return value is ignored.
using IOProc = Status (*)(DeviceId device, const TimeStamp& now, const TimeStamp& outputTime,
                          BufferList& output, void* clientData);

/// A property listener: called on the layer's notification thread with the
/// object (kNoDevice for the system), the element (channel) and side that
/// changed and the property. Its return value is ignored.
using PropertyListener = Status (*)(DeviceId device, std::uint32_t channel, Direction direction,
                                    Property property, void* clientData);

}  // namespace tavro::hal
