/*
 * Locates and checks the per-user runtime directory, builds socket paths inside it, and connects
 * SOCK_SEQPACKET sockets with a bounded, interruptible retry loop. receiveDatagram and
 * sendDatagram wrap recvmsg and sendmsg to carry SCM_RIGHTS descriptors and retry on EINTR.
 * hostTimeNow supplies the monotonic nanoseconds used for the connect deadline and by callers for
 * their own deadlines.
 */
#include "tavro/driver/RuntimeDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavro::driver {

namespace {

// A null error means the caller does not want the reason.
void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

}  // namespace

std::string runtimeDirectory(DirectoryAccess access, std::string* error)
{
    std::string path;
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used. An unset or relative one falls back to /tmp named
    // by the effective uid, for example /tmp/tavro-1000.
    if (base != nullptr && base[0] == '/')
        path = std::string(base) + "/tavro";
    else
        path = "/tmp/tavro-" + std::to_string(geteuid());

    // EEXIST is accepted here, because the checks below decide whether an entry that already
    // exists is acceptable.
    if (access == DirectoryAccess::create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, "cannot create " + path + ": " + std::strerror(errno));
        return {};
    }
    struct stat status {};
    // Uses lstat so that a symlink at the path is examined itself instead of followed, and then
    // fails the directory test.
    if (lstat(path.c_str(), &status) != 0) {
        setError(error, path + ": " + std::strerror(errno));
        return {};
    }
    if (!S_ISDIR(status.st_mode)) {
        setError(error, path + " is not a directory");
        return {};
    }
    if (status.st_uid != geteuid()) {
        setError(error, path + " belongs to another user");
        return {};
    }
    // 077 covers every group and other permission bit, so any one of them, even read, rejects the
    // directory.
    if ((status.st_mode & 077) != 0) {
        setError(error, path + " is open to other users (mode must be 0700)");
        return {};
    }
    return path;
}

std::string socketPath(const char* name, std::string* error)
{
    std::string directory = runtimeDirectory(DirectoryAccess::lookUp, error);
    if (directory.empty())
        return {};
    std::string path = directory + "/" + name;
    // sun_path must hold the path plus its terminating zero, hence >=. On Linux the field is 108
    // bytes, so a 108-character path is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        setError(error, path + " is too long for a socket address");
        return {};
    }
    return path;
}

int connectSequencedSocket(const std::string& path, int timeoutMilliseconds, int interruptFd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An empty path is reported with the same errno as one that is too long.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a daemon that is stopped or stuck leaves its backlog full,
    // and a blocking connect would then wait for ever.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A zero or negative timeout puts the deadline at now, so a full backlog fails after one
    // attempt. A 2000 ms timeout adds 2,000,000,000 ns.
    const std::uint64_t deadline = hostTimeNow() + std::uint64_t(timeoutMilliseconds > 0 ? timeoutMilliseconds : 0) * 1000000u;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int saved = errno;
        // EAGAIN here means the listener's backlog is full. It and EINTR are retried until the
        // deadline, and EAGAIN at the deadline becomes ETIMEDOUT. Any other error, such as ENOENT
        // or ECONNREFUSED, ends the loop at once.
        if ((saved != EAGAIN && saved != EINTR) || hostTimeNow() >= deadline) {
            close(fd);
            errno = saved == EAGAIN ? ETIMEDOUT : saved;
            return -1;
        }
        pollfd interrupt{interruptFd, POLLIN, 0};
        // After EAGAIN the loop waits up to 10 ms on interruptFd, which both paces the retries and
        // lets an interrupt end them. With interruptFd -1, poll simply sleeps.
        if (saved == EAGAIN && poll(&interrupt, 1, 10) == 1) {
            close(fd);
            errno = ECANCELED;
            return -1;
        }
    }
    // Blocking mode is restored once connected, as the header promises.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

ssize_t receiveDatagram(int socket, void* buffer, std::size_t capacity, int* descriptors, int maxDescriptors, int* descriptorCount,
                        int flags, bool* truncatedControl)
{
    // Room for eight descriptors in one message. Descriptors beyond maxDescriptors still arrive
    // here, so they can be closed and reported.
    constexpr int kControlDescriptors = 8;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kControlDescriptors)];
    iovec vector{buffer, capacity};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (descriptorCount != nullptr)
        *descriptorCount = 0;
    if (truncatedControl != nullptr)
        *truncatedControl = false;
    ssize_t size;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptors are installed. MSG_TRUNC makes
        // recvmsg return the datagram's real length, so a result above capacity reveals
        // truncation.
        size = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0)
        return -1;
    if ((message.msg_flags & MSG_CTRUNC) && truncatedControl != nullptr)
        *truncatedControl = true;
    int count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The number of descriptors in this header comes from its payload length divided by
        // sizeof(int).
        const int n = int((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (count < maxDescriptors && descriptors != nullptr)
                descriptors[count++] = fd;
            else {
                ::close(fd);
                if (truncatedControl != nullptr)
                    *truncatedControl = true;
            }
        }
    }
    // Without a count pointer the caller cannot tell which slots were filled, so the stored
    // descriptors are closed.
    if (descriptorCount != nullptr)
        *descriptorCount = count;
    else
        for (int i = 0; i < count; ++i)
            ::close(descriptors[i]);
    return size;
}

ssize_t sendDatagram(int socket, const void* data, std::size_t size, const int* descriptors, int descriptorCount, int flags)
{
    constexpr int kMaxDescriptors = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    iovec vector{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (descriptorCount > 0) {
        // At most four descriptors are sent; more fail with EINVAL before anything is sent.
        if (descriptorCount > kMaxDescriptors) {
            errno = EINVAL;
            return -1;
        }
        message.msg_control = control;
        // The control length covers only the descriptors actually given.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptorCount);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptorCount);
        std::memcpy(CMSG_DATA(header), descriptors, sizeof(int) * descriptorCount);
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // and EINTR is retried.
        sent = sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

std::uint64_t hostTimeNow() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are scaled to nanoseconds and added to the nanosecond part, giving one 64-bit count.
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

}  // namespace tavro::driver
