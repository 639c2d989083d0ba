// The daemon's main loop: runtime directory and single-instance lock, the two
// listening sockets, peer checks, the user-client connection and the device
// service sessions, all served by one epoll loop on one thread (SCHED_FIFO
// when the system allows it), until SIGTERM or SIGINT.
#pragma once

#include <string>

namespace tavro::daemon {

struct DaemonOptions {
    std::string configurationPath;  // empty: next to the executable, then ../share/tavro
    bool realtime = true;
    bool followSources = true;  // the device service's setting at start (see DeviceService.h)
};

// Runs the daemon; returns the process exit code. Start-up errors go to stderr.
int runDaemon(const DaemonOptions& options);

}  // namespace tavro::daemon
