#pragma once
// Runs a shell command line as a user would, with no input, and keeps its
// exit status, standard output and standard error apart (in files of the
// test's folder); and a scratch folder per test. Threading: the test's thread.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavro::test {

struct CommandOutput {
  int status;
  std::string text;   ///< standard output
  std::string error;  ///< standard error
};

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A path in single quotes for a shell command line.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

/// Runs `command` with `sh -c`; its output lands in `folder` first.
inline CommandOutput runCommand(const std::string& command, const std::filesystem::path& folder) {
  const std::filesystem::path out = folder / ".command-out.txt", err = folder / ".command-err.txt";
  const int status = std::system(("(" + command + ") </dev/null >" + quoted(out) + " 2>" + quoted(err)).c_str());
  CommandOutput result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(out), fileText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

/// A fresh folder under /tmp for one test, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/tavro-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) path_ = made;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  /// Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavro::test
