// Starts the real daemon for a test: its own runtime directory (and HOME)
// under a fresh temporary folder, waits until both sockets answer, and stops
// it with SIGTERM. The test process points XDG_RUNTIME_DIR there too, so the
// client library finds the sockets.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

// Returns a descriptor connected to the Unix seqpacket socket at path, or -1 when connect fails.
// The path is cut to leave room for the terminating zero in sun_path. It serves as the readiness
// probe below and as the raw connection of the descriptor test.
inline int connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each instance makes its own temporary base folder and points this process's XDG_RUNTIME_DIR and
// HOME at it before forking the daemon. Clients built later in the same test therefore reach this
// daemon. The destructor stops the daemon and deletes the folder.
class DaemonProcess {
public:
    struct Options {
        std::vector<std::string> arguments = {"--no-realtime"};
        // uid_t(-1) keeps the test's own user. Any other value chowns base to it, and the child
        // switches both group and user id to that same number before exec.
        uid_t runAs = uid_t(-1);
        std::string errorFile;  // a file name in base: its stderr goes there (appended) when set
    };

    DaemonProcess() : DaemonProcess(Options{}) {}
    explicit DaemonProcess(const Options& options)
    {
        char pattern[] = "/tmp/tavro-test-XXXXXX";
        base = mkdtemp(pattern);
        // Without this chown, a daemon running as another user could not create its runtime
        // directory inside base.
        if (options.runAs != uid_t(-1))
            chown(base.c_str(), options.runAs, options.runAs);
        setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        setenv("HOME", base.c_str(), 1);
        // The sockets and the lock file are expected in this directory; the path accessors below
        // build on it.
        directory = base + "/tavro";
        start(options);
    }
    ~DaemonProcess()
    {
        stop();
        std::system(("rm -rf '" + base + "'").c_str());
    }

    void start(const Options& options)
    {
        pid = fork();
        if (pid == 0) {
            // The child exits with 97 when it cannot change identity, 96 when the error file
            // cannot be opened, and 98 when exec fails. stop() and isRunning() then report these
            // codes.
            if (options.runAs != uid_t(-1) && (setgid(options.runAs) != 0 || setuid(options.runAs) != 0))
                _exit(97);
            if (!options.errorFile.empty()) {
                const int file = open((base + "/" + options.errorFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (file < 0 || dup2(file, 2) < 0)
                    _exit(96);
            }
            // argv[0] is the daemon path itself, followed by options.arguments and the null
            // terminator that execv needs.
            std::vector<char*> argv{const_cast<char*>(TAVRO_DAEMON_PATH)};
            for (const auto& argument : options.arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(TAVRO_DAEMON_PATH, argv.data());
            _exit(98);
        }
        // The parent records whether both sockets accepted a connection in time; every test
        // asserts on ready before going on.
        ready = waitUntilReady();
    }

    // SIGTERM and wait; returns the exit status (-1 when it had to be killed).
    int stop()
    {
        // Once the child is reaped (or was never started), stop returns the recorded status. A
        // second call, for example from the destructor after an explicit stop, therefore does
        // nothing.
        if (pid <= 0)
            return exitStatus;
        kill(pid, SIGTERM);
        // The loop polls 500 times, 10 ms apart, so the daemon gets about five seconds to exit
        // after SIGTERM before it is killed.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitStatus;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        exitStatus = -1;
        return exitStatus;
    }

    bool isRunning()
    {
        int status = 0;
        // When a non-blocking reap finds the child gone, pid is cleared so that later calls never
        // signal or wait on a stale pid. A death by signal is recorded as -1.
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid > 0;
    }

    std::string userClientPath() const { return directory + "/tavro_driver_TavroAudioDevice"; }
    std::string servicePath() const { return directory + "/Tavro_Processor"; }

    std::string base, directory;
    pid_t pid = -1;
    int exitStatus = -1;
    bool ready = false;

private:
    bool waitUntilReady()
    {
        // The loop makes up to 500 rounds of 10 ms. It fails at once when the daemon has exited,
        // for example after refusing to start. It succeeds only when both sockets accept in the
        // same round, and the probe connections are closed right away.
        for (int i = 0; i < 500; ++i) {
            if (!isRunning())
                return false;
            const int a = connectTo(userClientPath());
            const int b = connectTo(servicePath());
            const bool both = a >= 0 && b >= 0;
            if (a >= 0)
                close(a);
            if (b >= 0)
                close(b);
            if (both)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace tavro::test
