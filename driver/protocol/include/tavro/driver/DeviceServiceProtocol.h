// The device service: how clients of the audio system (the controller's audio
// layer, the device-control tool, the ALSA plugin) see the virtual device.
// SOCK_SEQPACKET socket kDeviceUniqueIdentifier ("Tavro_Processor") in the
// runtime directory, one record per datagram, every field a little-endian u32
// unless stated. The socket exists while the daemon runs; the virtual device
// itself exists only while a controller holds it (see DeviceInfo::present and
// the kEventDeviceAppeared / kEventDeviceGone notifications).
//
// Exchange: every request is one ServiceRequest datagram; the daemon answers it
// with one datagram that starts with a ServiceReplyHeader (kind kServiceReply,
// the request's operation and sequence number, a result code of Protocol.h)
// followed by the operation's payload. Subscribed clients also receive
// ServiceNotification datagrams (kind kServiceNotification) at any time, so a
// client tells the two apart by the first word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavro/driver/Protocol.h"

namespace tavro::service {

constexpr std::uint32_t kServiceMagic = 0x53564154;  // first request value of kOpHello
// 2: DeviceInfoPayload::followsSources, kOpSetFollowSources, kOpFollowSource,
// the ring size asked for with kOpOpenStream.
constexpr std::uint32_t kServiceVersion = 2;
constexpr std::uint32_t kServiceTextSize = 256;

enum EOperation : std::uint32_t {
    kOpHello = 1,             // values: magic, version. Must come first.
    kOpGetDevices = 2,        // -> DeviceListPayload
    kOpGetDeviceInfo = 3,     // -> DeviceInfoPayload + formatCount x FormatEntry
    kOpSetFormat = 4,         // values: rate (Hz), channels. kIOReturnInvalid when refused
    kOpSetVolume = 5,         // values: volume 0..65535
    kOpSetVolumeDecibels = 6, // values: dB in 16.16 fixed point (as i32); nearest step
    kOpSetMute = 7,           // values: 0 or 1
    kOpStartIO = 8,           // this client's IO runs: the engine runs while any client's does
    kOpStopIO = 9,
    kOpGetDefaultOutput = 10, // -> TextPayload (unique identifier; empty: none chosen)
    kOpSetDefaultOutput = 11, // text: unique identifier of the device
    kOpSubscribe = 12,        // values: mask of (1 << EEvent); 0 unsubscribes
    kOpOpenStream = 13,       // values: ring size in frames (0: kStreamCapacityFrames) -> StreamPayload;
                              // carries memfd of the ring + eventfd (SCM_RIGHTS)
    kOpStartStream = 14,      // values: stream id
    kOpStopStream = 15,       // values: stream id
    kOpCloseStream = 16,      // values: stream id
    kOpSetFollowSources = 17, // values: 0 or 1 (see "Following the source" below)
    kOpFollowSource = 18,     // values: stream id, rate (Hz)
};

// --- Following the source ---------------------------------------------------------
// A client about to play at a rate the device offers (an ALSA application
// opening the device at its file's rate) asks with kOpFollowSource whether
// the device takes that rate, so that its samples go through unconverted. The
// device service switches the device's rate (as kOpSetFormat would; every
// stream is invalidated, the caller's included, and the caller opens a new
// one) when following is on (kOpSetFollowSources, on unless the daemon was
// started with --no-follow-sources), the rate is offered, and nothing else
// plays: no other stream (of any client) is started or holds frames, no other
// client's IO runs, and no other client holds the rate. A client that was
// followed holds the rate until one of its streams that had started stops or
// closes, or until it goes away; meanwhile the device stays at that rate, so
// two applications opening at once do not pull it back and forth. Results:
// kIOReturnSuccess (the device runs at the rate now, switched or not),
// kIOReturnBusy (another client plays or holds the rate), kIOReturnUnsupported
// (following is off), kIOReturnInvalid (the rate is not offered),
// kIOReturnNotFound (no such stream of this client). Whoever is not followed
// converts to the device's rate itself.

constexpr std::uint32_t kServiceReply = 0x52505359;         // "YSPR"
constexpr std::uint32_t kServiceNotification = 0x4E545359;  // "YSTN"

struct ServiceRequest {
    std::uint32_t operation;
    std::uint32_t sequence;  // echoed in the reply
    std::uint32_t values[4];
    char text[kServiceTextSize];  // NUL-terminated, only for kOpSetDefaultOutput
};
static_assert(sizeof(ServiceRequest) == 280);

struct ServiceReplyHeader {
    std::uint32_t kind;  // kServiceReply
    std::uint32_t operation;
    std::uint32_t sequence;
    std::uint32_t result;  // IOReturn
};
static_assert(sizeof(ServiceReplyHeader) == 16);

// One device as the list shows it.
struct DeviceEntry {
    char name[64];
    char uniqueIdentifier[64];
    std::uint32_t isDefaultOutput;
    std::uint32_t running;
};
constexpr std::uint32_t kMaxDevices = 4;
struct DeviceListPayload {
    std::uint32_t count;
    DeviceEntry devices[kMaxDevices];
};
static_assert(sizeof(DeviceEntry) == 136 && sizeof(DeviceListPayload) == 4 + 4 * 136);

// One offered format: a channel count for a rate range.
struct FormatEntry {
    std::uint32_t channels;
    std::uint32_t bitsPerChannel;
    std::uint32_t sampleRateMinimum;
    std::uint32_t sampleRateMaximum;
};
static_assert(sizeof(FormatEntry) == 16);
constexpr std::uint32_t kMaxFormatEntries = 16 * 64;

struct DeviceInfoPayload {
    std::uint32_t present;  // 0: no virtual device now; the rest is zero
    char name[64];
    char uniqueIdentifier[64];
    char manufacturer[64];
    std::uint32_t running;
    std::uint32_t sampleRate;       // current format
    std::uint32_t channels;
    std::uint32_t bitsPerChannel;
    std::uint32_t blockFrames;      // frames the device moves per cycle
    std::uint32_t bufferFrames;     // frames of its ring
    std::uint32_t volume;           // 0..65535
    std::uint32_t volumeMinimum;
    std::uint32_t volumeMaximum;
    std::int32_t volumeDecibels;    // 16.16 fixed point
    std::int32_t decibelsMinimum;
    std::int32_t decibelsMaximum;
    std::uint32_t mute;
    std::uint32_t followsSources;   // 1: the device takes the rate of the first client that plays
    std::uint32_t freeRunning;      // 1: it runs but nothing fetches its blocks; it keeps time by itself
    std::uint32_t formatCount;      // FormatEntry records follow the payload
};
static_assert(sizeof(DeviceInfoPayload) == 4 + 3 * 64 + 16 * 4);

struct TextPayload {
    char text[kServiceTextSize];
};

// --- Playback streams -----------------------------------------------------------
// A stream is a ring of interleaved float frames (kStreamCapacityFrames unless
// the client asked for another size, at most kMaxStreamCapacityFrames) in the
// device's format at kOpOpenStream time, in a sealed memfd (mode 0600) that starts with
// StreamRingHeader; the frames start at StreamRingHeader::dataOffset. The client
// writes frames and advances writeFrames; the daemon consumes 512 frames per
// delivered block, advances readFrames and writes 1 to the eventfd so that a
// waiting writer wakes. Both counters are free-running u32 frame counts
// (wrapping); fill = writeFrames - readFrames, never above capacityFrames.
struct StreamPayload {
    std::uint32_t streamId;
    std::uint32_t sampleRate;
    std::uint32_t channels;
    std::uint32_t capacityFrames;
    std::uint32_t ringBytes;  // size of the memfd
};

constexpr std::uint32_t kStreamCapacityFrames = 8192;
// Room for an application's whole buffer after conversion from a low rate.
constexpr std::uint32_t kMaxStreamCapacityFrames = 131072;

constexpr std::uint32_t kStreamRingMagic = 0x474E5254;  // "TRNG"
enum EStreamStatus : std::uint32_t {
    kStreamOk = 0,
    kStreamInvalidated = 1,  // format changed or device gone: reopen
};
struct StreamRingHeader {
    std::uint32_t magic;
    std::uint32_t sampleRate;
    std::uint32_t channels;
    std::uint32_t capacityFrames;
    std::uint32_t dataOffset;
    std::uint32_t reserved[11];
    // Written by the client only (release after writing frames).
    alignas(64) std::atomic<std::uint32_t> writeFrames;
    // Written by the daemon only (release after reading frames).
    alignas(64) std::atomic<std::uint32_t> readFrames;
    std::atomic<std::uint32_t> underruns;  // blocks that found too few frames
    std::atomic<std::uint32_t> status;     // EStreamStatus
    std::atomic<std::uint32_t> nonFiniteSamples;  // NaN or infinite samples mixed as silence
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(offsetof(StreamRingHeader, writeFrames) == 64);
static_assert(offsetof(StreamRingHeader, readFrames) == 128);
static_assert(sizeof(StreamRingHeader) == 192);
constexpr std::uint32_t kStreamDataOffset = 256;

// --- Notifications ----------------------------------------------------------------
enum EEvent : std::uint32_t {
    kEventDeviceAppeared = 0,
    kEventDeviceGone = 1,
    kEventFormatChanged = 2,         // values: rate, channels
    kEventFormatsChanged = 3,        // the offered formats were replaced
    kEventRunningChanged = 4,        // values: running
    kEventVolumeChanged = 5,         // values: volume, dB 16.16
    kEventMuteChanged = 6,           // values: mute
    kEventDefaultOutputChanged = 7,  // fetch it with kOpGetDefaultOutput
    kEventStreamInvalidated = 8,     // values: stream id
};
constexpr std::uint32_t kEventMaskAll = 0x1FF;

struct ServiceNotification {
    std::uint32_t kind;  // kServiceNotification
    std::uint32_t event;
    std::uint32_t values[4];
};
static_assert(sizeof(ServiceNotification) == 24);

}  // namespace tavro::service
