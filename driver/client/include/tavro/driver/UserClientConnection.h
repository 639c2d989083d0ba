// The controller's side of the user-client transport: finds the driver's
// service socket, opens a connection (one user client), calls the ten methods,
// declares whether it will fetch, registers the notification port and receives notifications. This is what
// the play-through's method stubs call.
//
// Every call but getAudioData waits at most kCallTimeoutMilliseconds for its
// reply (kIOReturnTimeout); a call that gave up, or one that interrupt()
// ended (kIOReturnAborted), leaves the connection shut: the wire carries no
// call numbers, so a late reply could otherwise pass for the next call's.
// A shut connection (also one the daemon closed) is seen by
// receiveNotification as NotificationReceive::closed.
//
// Threading: method calls may come from several threads but one at a time:
// calls are serialised by a mutex; getAudioData and callMethodNoWait (the
// render thread) never wait for it and answer kIOReturnBusy when another call
// is in flight, and never wait for the daemon past their deadline: a reply
// that comes later is dropped when it arrives, and the connection stays open.
// receiveNotification belongs to one thread (the notification thread);
// interrupt() may be called from any thread at any time.
// getAudioData and callMethodNoWait do not allocate.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tavro/driver/Protocol.h"

namespace tavro::driver {

// The 65,536-byte IO buffer: a memfd, mapped, zero-filled and sealed
// (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) so the daemon can map it safely.
class SharedIOBuffer {
public:
    SharedIOBuffer() = default;
    SharedIOBuffer(const SharedIOBuffer&) = delete;
    SharedIOBuffer& operator=(const SharedIOBuffer&) = delete;
    ~SharedIOBuffer() { release(); }
    bool allocate(std::uint32_t size = kIOBufferSize);
    void release();
    void* data() const { return address; }
    std::uint32_t size() const { return length; }
    int descriptor() const { return fd; }

private:
    void* address = nullptr;
    std::uint32_t length = 0;
    int fd = -1;
};

/// message: one notification; timeout: none within the time; closed: the
/// daemon closed the connection or it was shut (timed out, interrupted);
/// error: any other receive error.
enum class NotificationReceive { message, timeout, closed, error };

class UserClientConnection {
public:
    /// How long a control call waits for its reply: a daemon that does not
    /// answer within this is taken as gone.
    static constexpr int kCallTimeoutMilliseconds = 3000;

    UserClientConnection();
    UserClientConnection(const UserClientConnection&) = delete;
    UserClientConnection& operator=(const UserClientConnection&) = delete;
    ~UserClientConnection();

    // True when the daemon's service socket exists (the "matching service").
    static bool serviceExists();
    // Connects and says hello with the connection type: kIOReturnNotFound when
    // no service runs, the daemon's answer otherwise.
    IOReturn open(std::uint32_t connectionType = kConnectionTypeDefault);
    bool isOpen() const { return socketFd.load(std::memory_order_acquire) >= 0; }
    void close();

    /// Ends a call in progress (kIOReturnAborted) and shuts the connection;
    /// open() and every call fail with kIOReturnAborted until clearInterrupt().
    void interrupt();
    void clearInterrupt();
    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

    // One method call. outputs receives up to outputCount scalars (zeros on failure).
    IOReturn callMethod(std::uint32_t method, const std::uint32_t* inputs, std::uint32_t inputCount, const void* structure,
                        std::uint32_t structureSize, std::uint32_t* outputs, std::uint32_t outputCount, int descriptor = -1);
    // Scalar-only call for a real-time thread: no allocation, never waits for
    // another caller (kIOReturnBusy while one is in flight). With a deadline
    // (hostTimeNow() nanoseconds; 0: none) it never waits for the daemon
    // past it: kIOReturnTimeout then, and the late reply is dropped when it
    // comes.
    IOReturn callMethodNoWait(std::uint32_t method, const std::uint32_t* inputs, std::uint32_t inputCount, std::uint32_t* outputs,
                              std::uint32_t outputCount, std::uint64_t deadline = 0) noexcept;
    // Render-thread form of method 4, bounded as callMethodNoWait.
    IOReturn getAudioData(std::uint32_t length, std::uint64_t hostTime, std::uint32_t& flags, std::uint32_t& offset,
                          std::uint64_t deadline = 0) noexcept;
    // Method 7 with the buffer's memfd (enable 1), or without (enable 0).
    IOReturn registerIOBuffer(const SharedIOBuffer* buffer);
    IOReturn setAcceptedFormats(const _SSampleRates& rates);
    // Says whether this controller will fetch the virtual device's blocks
    // (the kKindFetching record); the daemon's result.
    IOReturn declareFetching(bool willFetch);

    // Creates the socketpair and hands one end over as the notification port.
    IOReturn setNotificationPort(std::uint32_t type = kNotificationPortType, std::uint32_t reference = kNotificationReference);
    NotificationReceive receiveNotification(NotificationMessage& message, int timeoutMilliseconds);

    int socket() const { return socketFd.load(std::memory_order_acquire); }
    // The daemon's process id as the socket saw it at open (0 when unknown).
    pid_t daemonProcessId() const { return daemonPid; }

private:
    /// A control call (timeoutMilliseconds >= 0: bounded, interruptible, and
    /// the connection is shut when it gives up) or a render-thread call
    /// (timeoutMilliseconds < 0: bounded by deadline, hostTimeNow()
    /// nanoseconds, 0 for none; a late reply is counted and dropped later).
    IOReturn exchange(const void* request, std::size_t size, const int* descriptors, int descriptorCount, void* reply,
                      std::size_t replyCapacity, std::size_t& replySize, int timeoutMilliseconds,
                      std::uint64_t deadline = 0) noexcept;
    IOReturn awaitReply(int fd, void* reply, std::size_t capacity, std::size_t& replySize, std::uint64_t deadline,
                        bool control) noexcept;
    /// Shuts the socket so that nothing more passes (calls fail, pollers see a hang-up).
    void shutConnection() noexcept;

    std::atomic<int> socketFd{-1};
    int notificationFd = -1;
    int interruptFd = -1;  ///< an eventfd, readable once interrupt() was called
    std::atomic<bool> interrupted_{false};
    std::mutex callLock;   ///< one call at a time
    std::mutex socketLock; ///< guards the socket's life (open, close, shut)
    pid_t daemonPid = 0;
    std::uint32_t lateReplies = 0;  ///< replies still to come for render-thread calls that gave up (guarded by callLock)
};

}  // namespace tavro::driver
