#include "Daemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceService.h"
#include "UserClientTransport.h"
#include "tavro/driver/RuntimeDirectory.h"
#include "tavro/input/InputFile.h"

namespace tavro::daemon {

using namespace tavro::driver;

namespace {

void startupError(const std::string& text)
{
    std::fprintf(stderr, "TavroAudioProcessor: %s\n", text.c_str());
}

std::string executableDirectory()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    path[length] = 0;
    std::string text(path);
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

bool loadPersonality(const DaemonOptions& options, nlohmann::json& personality)
{
    std::vector<std::string> candidates;
    if (!options.configurationPath.empty())
        candidates.push_back(options.configurationPath);
    else {
        const std::string directory = executableDirectory();
        candidates.push_back(directory + "/TavroAudioProcessor.json");
        candidates.push_back(directory + "/../share/tavro/TavroAudioProcessor.json");
    }
    for (const auto& path : candidates) {
        std::string text, reason;
        const auto read = tavro::input::ReadWholeFile(path, tavro::input::kMaxSmallFileBytes, text, &reason);
        if (read == tavro::input::EInputResult::Missing && options.configurationPath.empty())
            continue;  // try the next place it may be installed in
        if (read != tavro::input::EInputResult::Ok) {
            startupError("configuration " + path + " " + reason);
            return false;
        }
        personality = nlohmann::json::parse(text, nullptr, false);
        if (personality.is_discarded() || !personality.is_object()) {
            startupError("configuration " + path + " is not a JSON object");
            return false;
        }
        const auto deviceClass = personality.value("IOClass", std::string());
        const auto clientClass = personality.value("IOUserClientClass", std::string());
        if (deviceClass != kDeviceClassName || clientClass != kUserClientClassName) {
            startupError("configuration " + path + ": \"IOClass\" must be " + kDeviceClassName + " and \"IOUserClientClass\" " +
                         kUserClientClassName);
            return false;
        }
        if (auto engine = personality.find("AudioEngine"); engine != personality.end() && !engine->is_object()) {
            startupError("configuration " + path + ": \"AudioEngine\" must be a dictionary");
            return false;
        }
        return true;
    }
    startupError("no configuration found (tried " + candidates.front() + ")");
    return false;
}

// A listening socket at path; -1 with the reason in error.
int listenOn(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "cannot listen on " + path + ": the path is too long for a socket (" + std::to_string(path.size()) +
                " bytes, at most " + std::to_string(sizeof address.sun_path - 1) + ")";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return -1;
    }
    unlink(path.c_str());  // a stale socket of an earlier run; the lock says none runs now
    const mode_t previous = umask(077);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    umask(previous);
    if (!bound || listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(bound ? errno : bindError);
        close(fd);
        return -1;
    }
    return fd;
}

// Real-time habits for the thread that answers GetAudioData: SCHED_FIFO
// (priority 50, or the RLIMIT_RTPRIO limit), memory locked, and the thread
// kept on one processor. The controller's render thread moves to that
// processor, so that a block's request and reply wake a thread on the
// processor that is running anyway: waking an idle processor can take
// milliseconds (measured: 8 to 28 ms round trips on a virtual machine,
// against 0.1 ms on one processor).
void becomeRealtime()
{
    rlimit limit{};
    int priority = 0;
    if (geteuid() == 0)
        priority = 50;
    else if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0)
        priority = int(limit.rlim_cur < 50 ? limit.rlim_cur : 50);
    if (priority <= 0)
        return;
    sched_param parameter{};
    parameter.sched_priority = priority;
    // Without the right, the daemon runs at normal priority.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameter) != 0)
        return;
    // What is in memory (code, heap, stack, all touched while starting up)
    // stays there; the stream rings are locked when they are made. Later
    // mappings are locked too where the memory-lock limit cannot be reached.
    // Pages are locked as they are used (MCL_ONFAULT), so large reserved
    // mappings that stay untouched (a sanitizer's shadow) cost nothing.
    const bool unlimited = geteuid() == 0 || (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY);
    (void)mlockall(MCL_CURRENT | MCL_ONFAULT | (unlimited ? MCL_FUTURE : 0));
    // TAVRO_DAEMON_CPU=any leaves the thread free to run on any processor
    // (for comparing the two under a real-time audio server:
    // bench/jack/late-cycles); "current", the default, keeps it where it is.
    const char* choice = std::getenv("TAVRO_DAEMON_CPU");
    const int processor = choice != nullptr && std::strcmp(choice, "any") == 0 ? -1 : sched_getcpu();
    if (processor >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(processor, &set);
        (void)sched_setaffinity(0, sizeof set, &set);
    }
}

enum class WatchKind { signal, runtimeDirectory, clock, userClientListener, serviceListener, userClient, serviceSession };

struct Watch {
    WatchKind kind;
    int fd;
    std::unique_ptr<UserClientTransport> transport;
    DeviceService::Session* session = nullptr;
    bool closing = false;
    std::pair<dev_t, ino_t> boundFile{};  // listeners: the socket file they made
};

class Daemon {
public:
    ~Daemon() { shutdown(); }
    int run(const DaemonOptions& options);

private:
    bool setUp(const DaemonOptions& options);
    bool takeRuntimeDirectory(std::string& error);
    void watchRuntimeDirectory();
    void runtimeDirectoryChanged(Watch& watch);
    void shutdown();
    Watch* addWatch(WatchKind kind, int fd);
    void accept(Watch& listener);
    void serveUserClient(Watch& watch);
    void serveSession(Watch& watch);
    void drop(Watch& watch, bool died);

    int epollFd = -1;
    int lockFd = -1;
    int inotifyFd = -1;
    std::string directory, lockPath, userClientPath, servicePath;
    tavro_driver_TavroAudioDevice* device = nullptr;
    std::unique_ptr<DeviceService> service;
    UserClientOwner owner;
    std::vector<std::unique_ptr<Watch>> watches;
    bool running = true;
    std::uint8_t receiveBuffer[UserClientTransport::kReceiveCapacity];
    std::uint8_t replyBuffer[UserClientTransport::kReplyCapacity];
};

// True when path names the very file that fd has open.
bool isSameFile(int fd, const std::string& path)
{
    struct stat held {}, named {};
    return fd >= 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The lock file: open it, lock it, and make sure the file locked is still the
// one at the path (an exiting daemon unlinks its lock file while it holds it).
// -1 when another daemon holds it, -2 on another error (errno set).
int lockRuntimeDirectory(const std::string& path)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -2;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return saved == EWOULDBLOCK ? -1 : -2;
        }
        if (isSameFile(fd, path))
            return fd;
        close(fd);  // unlinked by the daemon that held it: try the new one
    }
    errno = EAGAIN;
    return -2;
}

bool Daemon::setUp(const DaemonOptions& options)
{
    nlohmann::json personality;
    if (!loadPersonality(options, personality))
        return false;

    // SIGHUP is ignored (there is nothing to reload that would not take the
    // device from its clients); SIGTERM and SIGINT stop the daemon.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (signalFd < 0 || epollFd < 0) {
        startupError(std::string("cannot set up the event loop: ") + std::strerror(errno));
        if (signalFd >= 0)
            close(signalFd);
        return false;
    }
    addWatch(WatchKind::signal, signalFd);

    device = new tavro_driver_TavroAudioDevice;
    for (auto it = personality.begin(); it != personality.end(); ++it)
        device->setProperty(it.key(), it.value());
    if (!device->init() || !device->start(nullptr)) {
        startupError("the device could not be started");
        return false;
    }
    service = std::make_unique<DeviceService>(*device, options.followSources);
    if (service->clockDescriptor() >= 0)
        addWatch(WatchKind::clock, fcntl(service->clockDescriptor(), F_DUPFD_CLOEXEC, 0));

    std::string error;
    if (!takeRuntimeDirectory(error)) {
        startupError(error);
        return false;
    }
    if (options.realtime)
        becomeRealtime();
    return true;
}

// The runtime directory, its lock and both listening sockets; used at start
// and again when the directory or something in it was deleted under the
// daemon. Only what is missing (or was replaced) is made again, so the
// daemon's own changes here do not set the watch off once more.
bool Daemon::takeRuntimeDirectory(std::string& error)
{
    const std::string path = runtimeDirectory(DirectoryAccess::create, &error);
    if (path.empty()) {
        error = "runtime directory: " + error;
        return false;
    }
    const std::string newLockPath = path + "/TavroAudioProcessor.lock";
    if (!isSameFile(lockFd, newLockPath)) {
        const int newLock = lockRuntimeDirectory(newLockPath);
        if (newLock == -1) {
            error = "already running for this user (" + newLockPath + " is locked)";
            return false;
        }
        if (newLock < 0) {
            error = "cannot lock " + newLockPath + ": " + std::strerror(errno);
            return false;
        }
        if (lockFd >= 0)
            close(lockFd);
        lockFd = newLock;
        lockPath = newLockPath;
    }
    directory = path;
    userClientPath = directory + "/" + kDeviceClassName;
    servicePath = directory + "/" + kDeviceUniqueIdentifier;
    for (const WatchKind kind : {WatchKind::userClientListener, WatchKind::serviceListener}) {
        const std::string& socketPath = kind == WatchKind::userClientListener ? userClientPath : servicePath;
        auto current = std::find_if(watches.begin(), watches.end(), [&](const auto& watch) { return watch->kind == kind && !watch->closing; });
        if (current != watches.end()) {
            const auto [dev, ino] = (*current)->boundFile;
            struct stat named {};
            if (lstat(socketPath.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino)
                continue;
            (*current)->closing = true;
            epoll_ctl(epollFd, EPOLL_CTL_DEL, (*current)->fd, nullptr);
            close((*current)->fd);
        }
        const int listener = listenOn(socketPath, error);
        if (listener < 0)
            return false;
        Watch* watch = addWatch(kind, listener);
        struct stat bound {};
        if (watch != nullptr && lstat(socketPath.c_str(), &bound) == 0)
            watch->boundFile = {bound.st_dev, bound.st_ino};
    }
    watchRuntimeDirectory();
    return true;
}

// Deleting the runtime directory (or a socket or the lock in it) must neither
// make the daemon unreachable nor let a second daemon start beside it: the
// daemon watches the directory and puts everything back at once.
void Daemon::watchRuntimeDirectory()
{
    if (inotifyFd < 0) {
        inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0)
            return;  // without inotify the daemon runs as before
        if (addWatch(WatchKind::runtimeDirectory, inotifyFd) == nullptr) {
            inotifyFd = -1;
            return;
        }
    }
    // A new directory has a new inode; the old watch ends by itself.
    inotify_add_watch(inotifyFd, directory.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

void Daemon::runtimeDirectoryChanged(Watch& watch)
{
    alignas(inotify_event) char buffer[4096];
    bool lost = false;
    for (;;) {
        const ssize_t size = read(watch.fd, buffer, sizeof buffer);
        if (size <= 0)
            break;
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
                lost = true;
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0) {
                const std::string name = event->name;
                lost = lost || name == kDeviceClassName || name == kDeviceUniqueIdentifier || name == "TavroAudioProcessor.lock";
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (!lost)
        return;
    std::string error;
    if (!takeRuntimeDirectory(error)) {
        // Another daemon took the new directory first: it serves from now on.
        startupError("the runtime directory was deleted and cannot be taken back (" + error + "); stopping");
        running = false;
    }
}

Watch* Daemon::addWatch(WatchKind kind, int fd)
{
    auto watch = std::make_unique<Watch>();
    watch->kind = kind;
    watch->fd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = watch.get();
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        return nullptr;
    }
    watches.push_back(std::move(watch));
    return watches.back().get();
}

void Daemon::accept(Watch& listener)
{
    for (;;) {
        const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
            close(fd);  // only the daemon's own user may talk to it
            continue;
        }
        const family::Task peer{credentials.pid, credentials.uid, credentials.gid};
        if (listener.kind == WatchKind::userClientListener) {
            Watch* watch = addWatch(WatchKind::userClient, fd);
            if (watch != nullptr)
                watch->transport = std::make_unique<UserClientTransport>(*device, owner, peer);
        } else {
            Watch* watch = addWatch(WatchKind::serviceSession, fd);
            if (watch != nullptr)
                watch->session = service->addSession(fd, peer);
        }
    }
}

void Daemon::drop(Watch& watch, bool died)
{
    if (watch.closing)
        return;
    watch.closing = true;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, watch.fd, nullptr);
    if (watch.transport != nullptr) {
        watch.transport->peerGone(died);
        watch.transport.reset();
    }
    if (watch.session != nullptr) {
        service->removeSession(*watch.session);
        watch.session = nullptr;
    }
    close(watch.fd);
}

void Daemon::serveUserClient(Watch& watch)
{
    int descriptors[4];
    int count = 0;
    bool controlTruncated = false;
    const ssize_t size = receiveDatagram(watch.fd, receiveBuffer, sizeof receiveBuffer, descriptors, 4, &count, MSG_DONTWAIT,
                                         &controlTruncated);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (size <= 0) {
        // Also an empty datagram: whatever it carried is closed with it.
        for (int i = 0; i < count; ++i)
            close(descriptors[i]);
        // Closing the socket is clientClose; a peer process that no longer exists died.
        const pid_t pid = watch.transport != nullptr && watch.transport->userClient() != nullptr
                              ? watch.transport->userClient()->getTask().pid
                              : 0;
        const bool died = pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
        drop(watch, died);
        return;
    }
    bool closeAfterReply = false;
    const std::size_t replySize = watch.transport->handleDatagram(receiveBuffer, std::size_t(size), controlTruncated, descriptors, count,
                                                                  replyBuffer, sizeof replyBuffer, closeAfterReply);
    if (replySize > 0 && sendDatagram(watch.fd, replyBuffer, replySize, nullptr, 0, MSG_DONTWAIT) != ssize_t(replySize))
        closeAfterReply = true;  // a client that does not read its replies is dropped
    if (closeAfterReply)
        drop(watch, false);
}

void Daemon::serveSession(Watch& watch)
{
    alignas(8) std::uint8_t buffer[sizeof(service::ServiceRequest) + 8];
    int descriptors[4];
    int count = 0;
    const ssize_t size = receiveDatagram(watch.fd, buffer, sizeof buffer, descriptors, 4, &count, MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (size <= 0) {
        for (int i = 0; i < count; ++i)
            close(descriptors[i]);
        drop(watch, false);
        return;
    }
    // size may exceed the buffer (the datagram was truncated): then it is refused unread.
    if (!service->handleDatagram(*watch.session, buffer, std::size_t(size), descriptors, count))
        drop(watch, false);
}

int Daemon::run(const DaemonOptions& options)
{
    if (!setUp(options))
        return 1;
    epoll_event events[32];
    while (running) {
        const int ready = epoll_wait(epollFd, events, 32, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The controller's user client first (a render thread waits for its
        // GetAudioData; the rest can wait a little), then everything else.
        for (int i = 0; i < 2 * ready; ++i) {
            auto& watch = *static_cast<Watch*>(events[i % ready].data.ptr);
            if (watch.closing || (watch.kind == WatchKind::userClient) != (i < ready))
                continue;
            switch (watch.kind) {
            case WatchKind::signal: {
                signalfd_siginfo information;
                while (read(watch.fd, &information, sizeof information) == sizeof information)
                    if (information.ssi_signo != SIGHUP)
                        running = false;
                break;
            }
            case WatchKind::runtimeDirectory:
                runtimeDirectoryChanged(watch);
                break;
            case WatchKind::clock:
                service->clockExpired();
                break;
            case WatchKind::userClientListener:
            case WatchKind::serviceListener:
                accept(watch);
                break;
            case WatchKind::userClient:
                serveUserClient(watch);
                break;
            case WatchKind::serviceSession:
                serveSession(watch);
                break;
            }
        }
        watches.erase(std::remove_if(watches.begin(), watches.end(), [](const auto& watch) { return watch->closing; }), watches.end());
        service->reportWarnings();  // after the replies: never delays a GetAudioData
    }
    shutdown();
    return 0;
}

void Daemon::shutdown()
{
    // Clients first, so that the controller's user client closes the engine
    // the way a closing connection does.
    for (auto& watch : watches)
        if (watch->kind == WatchKind::userClient || watch->kind == WatchKind::serviceSession)
            drop(*watch, false);
    // Only the files this daemon made and still owns: after the directory was
    // taken over by another daemon, its files stay.
    for (auto& watch : watches) {
        if (watch->closing || (watch->kind != WatchKind::userClientListener && watch->kind != WatchKind::serviceListener))
            continue;
        const std::string& path = watch->kind == WatchKind::userClientListener ? userClientPath : servicePath;
        struct stat named {};
        if (lstat(path.c_str(), &named) == 0 && named.st_dev == watch->boundFile.first && named.st_ino == watch->boundFile.second)
            unlink(path.c_str());
    }
    if (lockFd >= 0 && isSameFile(lockFd, lockPath))
        // Unlinked while still held: a daemon that opened the old file finds
        // out that it is no longer the lock and opens the new one.
        unlink(lockPath.c_str());
    for (auto& watch : watches)
        if (!watch->closing) {
            watch->closing = true;
            close(watch->fd);
        }
    watches.clear();
    inotifyFd = -1;  // closed with its watch
    service.reset();
    if (device != nullptr) {
        device->stop(nullptr);
        device->release();
        device = nullptr;
    }
    userClientPath.clear();
    servicePath.clear();
    if (epollFd >= 0)
        close(epollFd);
    epollFd = -1;
    if (lockFd >= 0)
        close(lockFd);
    lockFd = -1;
}

}  // namespace

int runDaemon(const DaemonOptions& options)
{
    auto daemon = std::make_unique<Daemon>();
    return daemon->run(options);
}

}  // namespace tavro::daemon
