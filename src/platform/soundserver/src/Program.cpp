/*
 * Launches an external program straight from an argument vector with posix_spawnp and collects its
 * standard output and error through a single pipe. It reaps the child within a deadline, and a
 * second helper searches PATH for an executable. runProgram reads the pipe until end of file or
 * the deadline, then waits for the child and kills it with SIGKILL if time ran out while reading
 * or while waiting for it to exit. The child gets /dev/null as standard input, default handling
 * for SIGPIPE, SIGTERM and SIGINT, and an empty signal mask, so the caller's signal setup does not
 * carry over.
 */
#include "Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

// Passed to posix_spawnp so the child inherits the caller's current environment.
extern char** environ;

namespace tavro::soundserver {

namespace {
// Cap on collected output; reading goes on past it so the child never blocks on a full pipe, and
// further bytes are simply dropped.
constexpr std::size_t kMaximumOutput = 1 << 20;
}

int runProgram(const std::vector<std::string>& arguments, std::string& output, int timeoutMilliseconds)
{
    output.clear();
    if (arguments.empty())
        return -1;
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of programs started by other threads, while the dup2
    // actions below give the child copies without that flag on descriptors 1 and 2.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    // The child starts with default signal handling, whatever the caller set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write end, or read would never see end of file after the child
    // exits, since the pipe would still have a writer.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return -1;
    }

    // Example: with the 3000 ms default, if output has arrived for 1200 ms, the next poll waits at
    // most the remaining 1800 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            // A poll failure other than EINTR ends reading without counting as a time-out, so the
            // wait below starts with WNOHANG.
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // end of output: the program has closed it (or exited)
        if (output.size() < kMaximumOutput)
            output.append(buffer, std::size_t(got));
    }
    close(pipeEnds[0]);
    if (timedOut)
        kill(pid, SIGKILL);

    int status = 0;
    for (;;) {
        // After a time-out the child was just killed, so a blocking wait reaps it; otherwise
        // WNOHANG lets the loop enforce the deadline on a child that closed its output but keeps
        // running.
        const pid_t done = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (done == 0) {
            // The output closed but the program lingers: give it the rest of the time.
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                timedOut = true;
            } else {
                usleep(2000);
            }
        }
    }
    // A child ended by a signal, including the SIGKILL sent here, reports -1 instead of an exit
    // status.
    if (timedOut || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool programExists(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // Without PATH a fixed list of system folders is searched.
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Walks PATH one entry at a time; for the last entry end is npos, so substr takes the rest,
    // and empty entries are skipped rather than meaning the current folder.
    while (start <= folders.size()) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace tavro::soundserver
