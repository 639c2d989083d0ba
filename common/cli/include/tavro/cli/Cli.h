#pragma once
// The option style every command-line tool shares, on top of CLI11:
//
//   - long options as `--name VALUE` or `--name=VALUE`, flags as `--name`;
//   - `--help` and `--version` print to standard output and exit 0;
//   - a bad option or value prints one line on standard error that names it,
//     then the tool exits 64 (EX_USAGE);
//   - the other exit statuses come from <sysexits.h>: 65 (EX_DATAERR) for a
//     file that does not parse, 66 (EX_NOINPUT) for a missing or unreadable
//     input file, 73 (EX_CANTCREAT) for an output that cannot be created.
//
// A tool builds its CLI::App, calls Configure, declares its options (file
// options with ->type_name("FILE"), fixed choices with ->check(CLI::IsMember(..)),
// so that the shell completion offers them) and calls Parse:
//
//   CLI::App app("Runs an audio file through a filter file.", "tavro-render");
//   tavro::cli::Configure(app);
//   app.add_option("--in", in, "the input file")->required()->type_name("FILE");
//   if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;
//
// Threading: a tool's main thread.

#include "tavro/input/InputFile.h"

#include <CLI/CLI.hpp>

#include <sysexits.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::cli {

/// Gives `app` the shared help layout and the --version flag ("NAME VERSION").
void Configure(CLI::App& app);

/// Parses the command line. Returns the status to exit with when the tool
/// is done already (0 after --help or --version, EX_USAGE after a bad option
/// or value, with its one line printed), or nothing when it should go on.
std::optional<int> Parse(CLI::App& app, int argc, char** argv);
/// The same for the arguments alone (no program name), in their order: for
/// programs whose framework hands them over so (a JUCE application).
std::optional<int> Parse(CLI::App& app, std::vector<std::string> arguments);

/// Prints "NAME: message" on standard error and returns `status`.
int Fail(const CLI::App& app, int status, const std::string& message);

/// Whether `path` names a regular file this process can read (or a pipe,
/// where `kind` allows one: a tool that streams its input); otherwise prints
/// why ("NAME: PATH is a directory, not a file", "NAME: PATH does not exist")
/// and returns EX_NOINPUT. A device (/dev/zero) or socket is refused.
std::optional<int> CheckReadable(const CLI::App& app, const std::string& path,
                                 input::EInputKind kind = input::EInputKind::RegularFile);

/// The project's version, as --version prints it.
const char* Version();

}  // namespace tavro::cli
