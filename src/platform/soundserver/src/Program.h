#pragma once
// Runs a sound server's command-line tool (pactl) with fixed arguments: no
// shell, standard input from /dev/null, standard output and error collected,
// killed when it takes longer than the time-out. Threading: any thread.

#include <string>
#include <vector>

namespace tavro::soundserver {

/// The program's exit status, or -1 when it could not be started, was killed
/// after `timeoutMilliseconds` or did not exit normally. `output` receives its
/// standard output and error (at most 1 MiB).
int runProgram(const std::vector<std::string>& arguments, std::string& output, int timeoutMilliseconds = 3000);

/// Whether `name` is an executable file in PATH.
bool programExists(const std::string& name);

}  // namespace tavro::soundserver
