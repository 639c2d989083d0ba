#include "tavro/cli/Cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tavro::cli {

namespace {

// The root application: errors and --version carry its name, also when a
// subcommand raised them.
const CLI::App& Root(const CLI::App& app) {
  const CLI::App* root = &app;
  while (root->get_parent() != nullptr) root = root->get_parent();
  return *root;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

const char* Version() { return TAVRO_VERSION; }

void Configure(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + Version());
  app.get_formatter()->column_width(32);
}

namespace {

template <typename ParseCall>
std::optional<int> Parsed(CLI::App& app, ParseCall parse) {
  try {
    parse();
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return EX_OK;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return EX_OK;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << std::endl;
    return EX_OK;
  } catch (const CLI::ParseError& error) {
    // CLI11 checks required options before it complains about unknown ones;
    // an unknown option is the likelier cause of both, so it is named first.
    const std::vector<std::string> unknown = app.remaining(true);
    if (!unknown.empty() && dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr)
      return Fail(app, EX_USAGE, "unknown argument " + unknown.front() + " (see --help)");
    return Fail(app, EX_USAGE, OneLine(error.what()) + " (see --help)");
  }
}

}  // namespace

std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  return Parsed(app, [&] { app.parse(argc, argv); });
}

std::optional<int> Parse(CLI::App& app, std::vector<std::string> arguments) {
  // CLI11 takes a vector last argument first.
  std::reverse(arguments.begin(), arguments.end());
  return Parsed(app, [&] { app.parse(arguments); });
}

int Fail(const CLI::App& app, int status, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", Root(app).get_name().c_str(), message.c_str());
  return status;
}

std::optional<int> CheckReadable(const CLI::App& app, const std::string& path, input::EInputKind kind) {
  input::EInputResult result;
  std::string reason;
  // A pipe is only looked at: opening it for real would wait for its writer
  // (and take what it writes) before the tool opens it itself.
  const int descriptor = input::OpenInput(path, input::EInputKind::RegularFile, result, reason);
  if (descriptor >= 0) {
    ::close(descriptor);
    return std::nullopt;
  }
  struct stat status {};
  if (kind == input::EInputKind::RegularFileOrPipe && result == input::EInputResult::NotRegular &&
      ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
    if (::access(path.c_str(), R_OK) == 0) return std::nullopt;
    reason = std::string("cannot be read: ") + std::strerror(errno);
  }
  return Fail(app, EX_NOINPUT, path + " " + reason);
}

}  // namespace tavro::cli
