#pragma once
// Every event record of the controller.
//
// Records that cross processes (the instance ring, the calibration tool's
// channel 6) keep a fixed layout, locked below by static_asserts. Records that
// carry a pointer stay inside one process and take the natural 64-bit layout.

#include "events/EventBase.h"

#include <cstddef>
#include <cstdint>

/// A filter handle for the render thread, or a request to remove a channel's
/// filters. Transport 0. Only inside the process (it carries a pointer).
struct CDspFilterEvent : event::CEventIdBase<CDspFilterEvent> {
    int32_t sampleRate = 0;
    int32_t channelIndex = 0;
    void* filterHandle = nullptr;
    bool discard = false;
};

/// Asks the render thread to drop every filter. Transport 0.
struct CDspClearAllFiltersEvent : event::CEventIdBase<CDspClearAllFiltersEvent> {};

/// The driver connection state, posted by the notification thread on channel 2
/// and forwarded to the message thread. The three bytes after the flag are not
/// written.
struct CTavroDeviceConnectedState : event::CEventIdBase<CTavroDeviceConnectedState> {
    uint8_t connected = 0;
    uint8_t unused[3];
};

/// A device property changed (message thread).
struct CDevicePropertyChanged : event::CEventIdBase<CDevicePropertyChanged> {};

/// The device list changed (message thread).
struct CDevicesUpdated : event::CEventIdBase<CDevicesUpdated> {};

/// A second launch's command line, forwarded through the instance ring.
struct CAnotherInstanceStartedEvent : event::CEventIdBase<CAnotherInstanceStartedEvent> {
    /// UTF-8, NUL-terminated, at most kMaxText bytes of text.
    char commandLine[256];
    static constexpr std::size_t kMaxText = 254;
};

namespace tavroap {

/// Calibration tool: load the filter at this path. The record is variable in
/// length: the path runs from offset 4 to its NUL. `path` only names the
/// start; the receiver bounds its reads by the record's payload size.
struct CReloadFilterEvent : event::CEventIdBase<CReloadFilterEvent> {
    char path[4];
};

/// Calibration tool: switch filtering on (non-zero) or off.
struct CSetFilteringStateEvent : event::CEventIdBase<CSetFilteringStateEvent> {
    uint8_t filteringOn = 0;
};

/// Calibration tool: lock (non-zero) or unlock the device settings.
struct CLockDeviceSettingsEvent : event::CEventIdBase<CLockDeviceSettingsEvent> {
    uint8_t lock = 0;
};

}  // namespace tavroap

// Layouts other processes rely on. offsetof on these derived records is
// well defined with GCC and Clang; the warning about it is silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(std::is_trivially_copyable_v<CAnotherInstanceStartedEvent>);
static_assert(sizeof(CAnotherInstanceStartedEvent) == 260);
static_assert(offsetof(CAnotherInstanceStartedEvent, commandLine) == 4);
static_assert(std::is_trivially_copyable_v<tavroap::CReloadFilterEvent>);
static_assert(offsetof(tavroap::CReloadFilterEvent, path) == 4);
static_assert(std::is_trivially_copyable_v<tavroap::CSetFilteringStateEvent>);
static_assert(offsetof(tavroap::CSetFilteringStateEvent, filteringOn) == 4);
static_assert(std::is_trivially_copyable_v<tavroap::CLockDeviceSettingsEvent>);
static_assert(offsetof(tavroap::CLockDeviceSettingsEvent, lock) == 4);
static_assert(sizeof(CTavroDeviceConnectedState) == 8);
static_assert(offsetof(CTavroDeviceConnectedState, connected) == 4);
static_assert(sizeof(CDspClearAllFiltersEvent) == 4);
// In-process record: identifier, rate, channel, then the handle on its natural
// 8-byte boundary and the flag.
static_assert(std::is_trivially_copyable_v<CDspFilterEvent>);
static_assert(offsetof(CDspFilterEvent, sampleRate) == 4);
static_assert(offsetof(CDspFilterEvent, channelIndex) == 8);
static_assert(offsetof(CDspFilterEvent, filterHandle) == 16);
static_assert(offsetof(CDspFilterEvent, discard) == 24);
#pragma GCC diagnostic pop
