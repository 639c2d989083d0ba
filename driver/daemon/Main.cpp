// TavroAudioProcessor: the driver daemon. One per user; see driver/README.md.
#include <cstdio>
#include <cstring>
#include <string>

#include "Daemon.h"

// Reads the arguments left to right into DaemonOptions and passes them to runDaemon, whose status
// becomes the exit status; --help exits 0 at once, and an unknown argument exits 2.
int main(int argc, char** argv)
{
    tavro::daemon::DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A --config given as the last argument fails the i + 1 test and ends in the
        // unknown-argument branch, with status 2.
        if (argument == "--config" && i + 1 < argc) {
            options.configurationPath = argv[++i];
        } else if (argument == "--no-realtime") {
            options.realtime = false;
        } else if (argument == "--no-follow-sources") {
            options.followSources = false;
        } else if (argument == "--help" || argument == "-h") {
            std::printf("usage: TavroAudioProcessor [--config FILE] [--no-realtime] [--no-follow-sources]\n");
            return 0;
        } else {
            std::fprintf(stderr, "TavroAudioProcessor: unknown argument %s (try --help)\n", argv[i]);
            return 2;
        }
    }
    return tavro::daemon::runDaemon(options);
}
