// Where the daemon's sockets live: $XDG_RUNTIME_DIR/tavro/ (fallback
// /tmp/tavro-<uid>/), a directory of mode 0700 owned by the user. Shared by the
// daemon and its clients; plus the descriptor-passing and host-time helpers
// both sides use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::driver {

enum class DirectoryAccess { lookUp, create };

// The runtime directory, checked: a real directory (no symlink), owned by the
// effective user, closed to group and others. Empty with a reason in error
// when it is missing (lookUp) or unsafe.
std::string runtimeDirectory(DirectoryAccess access, std::string* error = nullptr);

// Path of a socket in the runtime directory; empty when the directory is
// missing or unsafe or the path would not fit a socket address.
std::string socketPath(const char* name, std::string* error = nullptr);

// Connects a SOCK_SEQPACKET socket to a path; -1 with errno on failure
// (ETIMEDOUT when the listener's backlog stayed full for timeoutMilliseconds:
// a daemon that is stopped or stuck; ECANCELED when interruptFd became
// readable meanwhile). The socket returned blocks.
int connectSequencedSocket(const std::string& path, int timeoutMilliseconds = 2000, int interruptFd = -1);

// One datagram with up to maxDescriptors descriptors (SCM_RIGHTS, close-on-exec).
// Returns the datagram's size (which may exceed capacity: then it was
// truncated), 0 when the peer closed, -1 with errno on error. Descriptors
// beyond maxDescriptors are closed and reported through *truncatedControl.
ssize_t receiveDatagram(int socket, void* buffer, std::size_t capacity, int* descriptors, int maxDescriptors, int* descriptorCount,
                        int flags = 0, bool* truncatedControl = nullptr);
// Sends one datagram with descriptors (none when count is 0). MSG_NOSIGNAL always.
ssize_t sendDatagram(int socket, const void* data, std::size_t size, const int* descriptors, int descriptorCount, int flags = 0);

// Host time: CLOCK_MONOTONIC in nanoseconds.
std::uint64_t hostTimeNow() noexcept;

}  // namespace tavro::driver
