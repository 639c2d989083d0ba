#pragma once
// A JACK dummy server of a test's own (48 kHz, 512-frame periods), under a
// name of the test process that JACK clients started by the test find through
// JACK_DEFAULT_SERVER; stopped at the end. Threading: the test's thread.

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::test {

class JackServer {
public:
    struct Options {
        bool realtime = false;  ///< the server's threads (and its clients') run SCHED_FIFO
        std::string log = "/dev/null";  ///< where jackd's own messages go
        unsigned playbackChannels = 2;
    };

    JackServer() : JackServer(Options{}) {}
    explicit JackServer(const Options& options) : name_("tavro-test-" + std::to_string(getpid()))
    {
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        const std::string channels = std::to_string(options.playbackChannels);
        std::vector<const char*> argv = {"jackd", options.realtime ? "--realtime" : "--no-realtime", "--name", name_.c_str(),
                                         "-d", "dummy", "-r", "48000", "-p", "512", "-P", channels.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0)
            return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!ready_ && std::chrono::steady_clock::now() < end) {
            jack_status_t status{};
            if (jack_client_t* probe = jack_client_open("tavro-probe", JackNoStartServer, &status)) {
                jack_client_close(probe);
                ready_ = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~JackServer() { stop(); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tavro::test
