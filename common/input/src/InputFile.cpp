/*
 * Opens the paths a user names and reads them whole, turning each refusal into an EInputResult
 * plus a short reason that follows the path in a message. OpenInput rejects empty or NUL-bearing
 * paths, opens without blocking unless it is to stream a FIFO, judges the opened descriptor's type
 * with fstat, and then puts the descriptor back into blocking mode. ReadWholeFile uses OpenInput
 * for regular files only, refuses first from the reported size, then reads in 64 KiB blocks and
 * checks the bound again on each one. On every failure path the descriptor is closed and the
 * output text is emptied.
 */
#include "tavro/input/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tavro::input {

namespace {

// Uses the largest unit that divides the value exactly: 536870912 prints "512 MiB", 3072 prints "3
// KiB" and 1536 prints "1536 bytes".
std::string SizeText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// What a non-regular file is, or nullptr when the caller may read it.
const char* Refusal(mode_t mode, EInputKind kind) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISFIFO(mode)) return kind == EInputKind::RegularFileOrPipe ? nullptr : "is a pipe, not a regular file";
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

}  // namespace

int OpenInput(const std::string& path, EInputKind kind, EInputResult& result, std::string& reason) {
  result = EInputResult::Ok;
  reason.clear();
  // c_str() would end the path at an embedded NUL and open a shorter path, so such a path is
  // reported as missing instead.
  if (path.empty() || path.find('\0') != std::string::npos) {
    result = EInputResult::Missing;
    reason = "does not exist";
    return -1;
  }
  // A FIFO the caller streams from is opened the blocking way, which waits
  // for its writer; everything else is opened without blocking, so that a
  // FIFO or device that appears in its place is looked at, not waited for.
  struct stat before {};
  const bool waitForWriter = kind == EInputKind::RegularFileOrPipe && stat(path.c_str(), &before) == 0 &&
                             S_ISFIFO(before.st_mode);
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (waitForWriter ? 0 : O_NONBLOCK);
  int fd;
  do {
    fd = open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // No file can exist at such a path, so these errors count as missing rather than unreadable.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
      result = EInputResult::Missing;
      reason = "does not exist";
    } else if (error == ENXIO) {  // a socket, or a device without its driver
      result = EInputResult::NotRegular;
      reason = "is not a regular file";
    } else {
      result = EInputResult::Unreadable;
      reason = std::string("cannot be read: ") + std::strerror(error);
    }
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    result = EInputResult::Unreadable;
    reason = std::string("cannot be read: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // The type is judged on the opened descriptor, not on the earlier stat, so it describes the file
  // that was actually opened.
  if (const char* refusal = Refusal(status.st_mode, kind)) {
    result = EInputResult::NotRegular;
    reason = refusal;
    close(fd);
    return -1;
  }
  // O_NONBLOCK only protected the open itself; readers get a blocking descriptor. If F_GETFL
  // fails, the flags are left as they are.
  if (!waitForWriter) {
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags >= 0) (void)fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
  }
  return fd;
}

EInputResult ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& text, std::string* reason) {
  text.clear();
  std::string why;
  EInputResult result;
  const int fd = OpenInput(path, EInputKind::RegularFile, result, why);
  auto fail = [&](EInputResult r, std::string message) {
    if (fd >= 0) close(fd);
    text.clear();
    text.shrink_to_fit();
    if (reason) *reason = std::move(message);
    return r;
  };
  if (fd < 0) return fail(result, why);
  struct stat status {};
  // If fstat fails, status stays zeroed, the size test passes, and only the bound inside the loop
  // limits the read.
  if (fstat(fd, &status) == 0 && uint64_t(status.st_size) > maxBytes)
    return fail(EInputResult::TooLarge, "is larger than " + SizeText(maxBytes));
  try {
    text.reserve(size_t(status.st_size));
    // The file may grow while it is read: never take more than the bound.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(EInputResult::Unreadable, std::string("cannot be read: ") + std::strerror(errno));
      }
      if (got == 0) break;
      // With a 16 MiB bound, text at 100 bytes under it, and a 64 KiB read, the block is refused
      // before it is appended, so text never exceeds the bound.
      if (text.size() + uint64_t(got) > maxBytes)
        return fail(EInputResult::TooLarge, "is larger than " + SizeText(maxBytes));
      text.append(buffer, size_t(got));
    }
  } catch (const std::bad_alloc&) {
    return fail(EInputResult::Unreadable, "cannot be read: out of memory");
  } catch (const std::length_error&) {
    return fail(EInputResult::Unreadable, "cannot be read: out of memory");
  }
  close(fd);
  if (reason) reason->clear();
  return EInputResult::Ok;
}

}  // namespace tavro::input
