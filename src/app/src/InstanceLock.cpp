/*
 * Keeps a single running instance per user. CInstanceLock::enter opens a lock file named after the
 * application in the runtime directory and takes an exclusive non-blocking flock on it. It holds
 * the descriptor until exit or destruction. The file also derives the per-user ring name and
 * checks the command line for the quit and hidden switches.
 */
#include "tavro/app/InstanceLock.h"

#include "tavro/driver/RuntimeDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavroap {

CInstanceLock::~CInstanceLock() { exit(); }

bool CInstanceLock::enter(const juce::String& name, std::string* error)
{
    if (error != nullptr)
        error->clear();
    // A lock object already holding the file answers true again without reopening.
    if (fd_ >= 0)
        return true;
    const std::string directory = tavro::driver::runtimeDirectory(tavro::driver::DirectoryAccess::create, error);
    if (directory.empty())
        return false;
    // The name is the application's, with nothing that could leave the folder.
    const std::string file =
        directory + "/" + name.replaceCharacters("/", "_").toStdString() + ".lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error != nullptr)
            *error = file + ": " + std::strerror(errno);
        return false;
    }
    // flock belongs to the open file, so even a second lock object of this
    // process finds it taken.
    int result;
    do {
        // Retried while interrupted by a signal; EWOULDBLOCK means another open file holds the
        // lock.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Contention returns false with error left empty, which lets a caller tell a running
        // instance from a real failure.
        if (errno != EWOULDBLOCK && error != nullptr)
            *error = file + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void CInstanceLock::exit()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::string instanceRingName(const juce::String& instanceKey)
{
    // The key and the effective user id, so "key" for user 1000 gives "key.1000".
    return instanceKey.toStdString() + "." + std::to_string(::geteuid());
}

namespace commandline {

bool containsWord(const juce::String& commandLine, const juce::String& word)
{
    juce::StringArray words;
    // Splits on whitespace and keeps quoted text as one token, so a quoted switch still matches
    // once unquoted.
    words.addTokens(commandLine, true);
    for (auto& each : words)
        if (each.unquoted() == word)
            return true;
    return false;
}

bool containsQuitSwitch(const juce::String& commandLine) { return containsWord(commandLine, kQuitSwitch); }

bool startsHidden(const juce::String& commandLine)
{
    return containsWord(commandLine, kHidden) || containsWord(commandLine, kHiddenLong);
}

}  // namespace commandline

}  // namespace tavroap
