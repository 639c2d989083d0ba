// Protocol between the driver daemon (TavroAudioProcessor) and the controller:
// method numbers, argument shapes, result codes, the sample-rate structure of
// method 9, the notification message, and the datagrams of the user-client
// socket that carry them. Header only; both deliverables include it, neither
// links the other's code.
//
// Every wire field is an unsigned 32-bit little-endian value; the static_asserts
// below lock each record's layout so that a change fails the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavro {

// --- Result codes (IOKit-style values) ---------------------------------------
using IOReturn = std::uint32_t;

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnInvalid = 0xE0000001;
constexpr IOReturn kIOReturnError = 0xE00002BC;
constexpr IOReturn kIOReturnNoMemory = 0xE00002BD;
constexpr IOReturn kIOReturnNoResources = 0xE00002BE;
constexpr IOReturn kIOReturnNoDevice = 0xE00002C0;
constexpr IOReturn kIOReturnBadArgument = 0xE00002C2;
constexpr IOReturn kIOReturnExclusiveAccess = 0xE00002C5;
constexpr IOReturn kIOReturnUnsupported = 0xE00002C7;
constexpr IOReturn kIOReturnVMError = 0xE00002C8;
constexpr IOReturn kIOReturnInternalError = 0xE00002C9;
constexpr IOReturn kIOReturnNotOpen = 0xE00002CD;
constexpr IOReturn kIOReturnBusy = 0xE00002D5;
constexpr IOReturn kIOReturnTimeout = 0xE00002D6;
constexpr IOReturn kIOReturnNotReady = 0xE00002D8;
constexpr IOReturn kIOReturnNotAttached = 0xE00002D9;
constexpr IOReturn kIOReturnAborted = 0xE00002EB;
constexpr IOReturn kIOReturnNoFrames = 0xE00002E0;
constexpr IOReturn kIOReturnNotFound = 0xE00002F0;

// --- Names ----------------------------------------------------------------------
// The device class; also the name of the user-client socket in the runtime directory.
constexpr const char* kDeviceClassName = "tavro_driver_TavroAudioDevice";
constexpr const char* kUserClientClassName = "tavro_driver_TavroAudioDeviceUserClient_10_4";
// The virtual device as applications see it; the unique identifier is also the
// name of the device-service socket.
constexpr const char* kDeviceName = "TavroAudioProcessor";
constexpr const char* kDeviceShortName = "TavroAP";
constexpr const char* kDeviceUniqueIdentifier = "Tavro_Processor";

// --- Methods ---------------------------------------------------------------------
enum EMethod : std::uint32_t {
    kMethodOpenUserClient = 0,
    kMethodCloseUserClient = 1,
    kMethodSetAcceptedFormat = 2,   // rate whole, rate fraction, channels
    kMethodGetAcceptedFormat = 3,   // -> rate whole, rate fraction, channels
    kMethodGetAudioData = 4,        // reserved, length, host time high, low -> flags, offset
    kMethodResetStream = 5,
    kMethodStateUserClient = 6,     // started
    kMethodRegisterIOBuffer = 7,    // enable, address high, low, size (+ memfd when enable is 1)
    kMethodGetEngineState = 8,      // -> running
    kMethodSetAcceptedFormats = 9,  // structure _SSampleRates
    kNumberOfMethods = 10
};

// Scalar input count, structure input size and scalar output count of each method.
struct MethodShape {
    std::uint32_t scalarInputs;
    std::uint32_t structureInputSize;
    std::uint32_t scalarOutputs;
};
constexpr MethodShape kMethodShapes[kNumberOfMethods] = {
    {0, 0, 0}, {0, 0, 0}, {3, 0, 0}, {0, 0, 3}, {4, 0, 2},
    {0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {0, 0, 1}, {0, 200, 0},
};

// GetAudioData flags (output 0).
constexpr std::uint32_t kAudioDataFlagBlockCopied = 0x04;
constexpr std::uint32_t kAudioDataFlagOffsetValid = 0x08;
constexpr std::uint32_t kAudioDataFlagResync = 0x10;
constexpr std::uint32_t kAudioDataFlagResyncAlternate = 0x40;

// Geometry the controller relies on.
constexpr std::uint32_t kIOBufferSize = 65536;
constexpr std::uint32_t kBlockFrames = 512;
constexpr std::uint32_t kMaxChannels = 16;

// --- The structure of method 9 ------------------------------------------------------
struct _SSampleRates {
    std::uint32_t nSampleRates;
    std::uint32_t nChannelCounts;
    std::uint32_t sampleRates[16];
    std::uint32_t channelCounts[32];
};
static_assert(sizeof(_SSampleRates) == 200);
static_assert(offsetof(_SSampleRates, nSampleRates) == 0);
static_assert(offsetof(_SSampleRates, nChannelCounts) == 4);
static_assert(offsetof(_SSampleRates, sampleRates) == 8);
static_assert(offsetof(_SSampleRates, channelCounts) == 72);
static_assert(std::is_trivially_copyable_v<_SSampleRates>);

// --- Notifications ----------------------------------------------------------------------
enum MsgType : std::uint32_t {
    MsgType_kEngineStarted = 0,
    MsgType_kEngineStopped = 1,
    MsgType_kEngineVolumeSet = 2,        // value 1: volume 0..65535
    MsgType_kEngineMuteSet = 3,          // first byte of value 1: 1 muted, 0 not
    MsgType_kEngineFormatChanged = 4     // value 1: rate, value 2: channels, value 3: 0
};

// Header of a notification, laid out as a 32-bit receiver of the original
// message port sees it.
struct NotificationHeader {
    std::uint32_t bits;        // kNotificationHeaderBits
    std::uint32_t size;        // 48
    std::uint32_t remotePort;  // 0
    std::uint32_t localPort;   // 0
    std::uint32_t reserved;    // 0
    std::uint32_t id;          // 0
};
struct NotificationBody {
    std::uint32_t type;
    std::uint32_t value1;
    std::uint32_t value2;
    std::uint32_t value3;
};
// One notification datagram: built once per registered port and reused, so body
// words a notification does not write keep what an earlier one left there.
struct NotificationMessage {
    NotificationHeader header;
    NotificationBody body;
    std::uint32_t spare[2];
};
// Copy-send right to the remote port, no reply port.
constexpr std::uint32_t kNotificationHeaderBits = 0x13;
constexpr std::uint32_t kNotificationSize = 48;
static_assert(sizeof(NotificationHeader) == 24);
static_assert(sizeof(NotificationMessage) == kNotificationSize);
static_assert(offsetof(NotificationMessage, body) == 24);
static_assert(std::is_trivially_copyable_v<NotificationMessage>);

// --- User-client socket datagrams ----------------------------------------------------
// SOCK_SEQPACKET socket kDeviceClassName in the runtime directory; one datagram per record.
constexpr std::uint32_t kHelloMagic = 0x55564154;
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kConnectionTypeDefault = 0;
constexpr std::uint32_t kKindCall = 1;
constexpr std::uint32_t kKindPort = 2;
constexpr std::uint32_t kKindFetching = 3;
constexpr std::uint32_t kNotificationPortType = 16;
constexpr std::uint32_t kNotificationReference = 12345;
constexpr std::uint32_t kMaxScalarCount = 16;
constexpr std::uint32_t kMaxStructureSize = 4096;

struct HelloRequest {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t connectionType;
};
struct HelloReply {
    std::uint32_t result;
};
// Followed by scalarCount u32 scalars and structureSize bytes.
struct CallHeader {
    std::uint32_t kind;  // kKindCall
    std::uint32_t method;
    std::uint32_t scalarCount;
    std::uint32_t structureSize;
};
// Sent as 8 + 4 x outputCount bytes.
struct CallReply {
    std::uint32_t result;
    std::uint32_t outputCount;
    std::uint32_t outputs[kMaxScalarCount];
};
struct PortRequest {
    std::uint32_t kind;  // kKindPort
    std::uint32_t notificationType;
    std::uint32_t reference;
};
struct PortReply {
    std::uint32_t result;
};
// The controller says whether it will fetch the virtual device's blocks: 1
// while it has an output device set up that starts when the engine runs, 0
// while it has none (none present, unplugged, or one that refused to start).
// Answered with a PortReply-shaped {result}. Until a controller says 1 the
// daemon keeps the device's time by itself after a few block periods without
// a fetch; after it says 1 the daemon first gives it time to start its output
// device. Every new connection starts at 0.
struct FetchingRequest {
    std::uint32_t kind;  // kKindFetching
    std::uint32_t willFetch;
};
constexpr std::size_t kMaxCallSize = sizeof(CallHeader) + 4 * kMaxScalarCount + kMaxStructureSize;
static_assert(sizeof(HelloRequest) == 12 && sizeof(HelloReply) == 4);
static_assert(sizeof(CallHeader) == 16 && sizeof(CallReply) == 8 + 4 * kMaxScalarCount);
static_assert(sizeof(PortRequest) == 12 && sizeof(PortReply) == 4);
static_assert(sizeof(FetchingRequest) == 8);

}  // namespace tavro
