#pragma once
// Opening and reading the files a user names: filter files, the daemon's
// configuration, the simulated devices, the settings file. Every reader goes
// through here so that they all refuse the same things the same way:
//  - a directory, a device (/dev/zero), a socket: "is a directory", "is not a
//    regular file"; a pipe only where the caller streams (EInputKind);
//  - a file larger than the caller's bound: "is larger than N bytes",
//    refused at once from its size, and never read past the bound even when
//    it grows while being read.
// Opening never blocks: a FIFO without a writer is looked at, not waited for.
//
// Threading: no state; any thread but the render thread (they allocate and
// make system calls).

#include <cstdint>
#include <string>

namespace tavro::input {

/// Why a file was refused.
enum class EInputResult : int32_t {
  Ok = 0,
  Missing = 1,      ///< no such file (or a path that cannot exist)
  NotRegular = 2,   ///< a directory, device, socket, or a pipe where none is allowed
  TooLarge = 3,     ///< larger than the caller's bound
  Unreadable = 4,   ///< no permission, or a read error
};

/// What a caller accepts besides a regular file.
enum class EInputKind { RegularFile, RegularFileOrPipe };

/// Bounds of the files the system reads whole, in bytes. A real filter file
/// (16 channels x 4 rates x 2 phase kinds x 65,536 taps written as decimals)
/// stays below 150 MiB; settings and configuration files are a few kilobytes.
inline constexpr uint64_t kMaxFilterFileBytes = uint64_t{512} << 20;  // 512 MiB
inline constexpr uint64_t kMaxSmallFileBytes = uint64_t{16} << 20;    // 16 MiB

/// Opens `path` for reading, refusing what `kind` does not allow. Returns the
/// descriptor (blocking mode, close-on-exec), or -1 with `reason` set to a
/// short text ("is a directory") that follows the path in a message.
int OpenInput(const std::string& path, EInputKind kind, EInputResult& result, std::string& reason);

/// Reads the whole regular file at `path` into `text`, at most `maxBytes`
/// bytes. `reason` (when given) receives the text of OpenInput, or "is larger
/// than N bytes", or the read error.
EInputResult ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& text,
                           std::string* reason = nullptr);

}  // namespace tavro::input
