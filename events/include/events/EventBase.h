#pragma once
// Event records and their identifiers.
//
// An event record is a plain fixed-layout structure whose first field is the
// 32-bit event identifier; it is copied byte for byte into rings and messages.
// The identifier of type T is a hash over T's ABI type name (typeid(T).name()),
// so every process that knows the type name agrees on it without talking.
//
// Threading: identifiers are constants from static initialisation on; reading
// them is safe on every thread, the render thread included.

#include <cstdint>
#include <type_traits>
#include <typeinfo>

namespace event {

namespace transport {
/// Delivery transport of a handler; a channel's number equals the transport
/// value of the handlers that consume it.
enum ETransport : uint32_t {
    kRealTime = 0,      ///< the render thread drains channel 0 every render cycle
    kWorker = 2,        ///< the "Filter disposer" thread waits on channel 2
    kExternal = 6,      ///< other processes write channel 6; the message thread drains it
    kGui = 8,           ///< the message thread (message loop, instance ring)
    kUnregistered = 9,  ///< never entered in a registry
};
inline constexpr uint32_t kTransportCount = 10;
}  // namespace transport

/// The identifier hash over a type name: start with 0; for each byte b,
/// id = id * 0x811C9DC5, then id ^= b with b taken as a signed 8-bit value.
constexpr uint32_t hashTypeName(const char* typeName)
{
    uint32_t id = 0;
    for (const char* p = typeName; *p != '\0'; ++p) {
        id = id * 0x811C9DC5u;
        id ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return id;
}

/// Computes the identifier of the event type whose ABI type name is given.
uint32_t registerEventType(const char* typeName);

/// The first field of every event record.
struct CEventBase {
    uint32_t m_eventId;
};

/// Base of a concrete event record T: fills in T's identifier.
template <typename T>
struct CEventIdBase : CEventBase {
    CEventIdBase() noexcept { m_eventId = id(); }

    /// T's identifier, computed once.
    static uint32_t id() noexcept
    {
        static const uint32_t value = registerEventType(typeid(T).name());
        return value;
    }

private:
    // Computes the identifier during static initialisation, so that the first
    // use on a real-time thread finds it ready.
    static inline const uint32_t s_initialised = id();
};

/// Reads the identifier at offset 0 of an untyped record.
inline uint32_t eventIdOf(const void* record) noexcept
{
    return static_cast<const CEventBase*>(record)->m_eventId;
}

}  // namespace event
