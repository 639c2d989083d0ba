#pragma once
// The pieces that keep the controller single per user: the instance lock, the
// name of the instance ring, and the command-line words.
//
// The instance lock is a file lock (flock) on "<name>.lock" in the user's
// runtime directory ($XDG_RUNTIME_DIR/tavro, fallback /tmp/tavro-<uid>; mode
// 0700, checked to belong to the user). It is held for as long as the object
// holds it and goes away with the process, whatever way the process ends. A
// second process tests it without waiting. Another user on the same machine
// has a runtime directory of their own, so they start their own controller.
//
// Threading: message thread (start-up and shutdown).

#include <juce_core/juce_core.h>

#include <string>

namespace tavroap {

class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    /// Tries to take the lock `name` without waiting. False when another
    /// process holds it, or when the lock file cannot be opened (`error`
    /// then says why; it stays empty when the lock is simply taken).
    bool enter(const juce::String& name, std::string* error = nullptr);
    /// Releases the lock (the file stays).
    void exit();
    bool isHeld() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// The instance ring's name: the instance key followed by "." and the user's
/// id, so that every user has a ring of their own ("tapc_3cf7a8aa.1000").
std::string instanceRingName(const juce::String& instanceKey);

/// The command-line words the controller understands.
namespace commandline {
/// Tells a running controller to quit; the new launch waits for it.
inline constexpr const char* kQuitSwitch = "--quit";
/// Start with the window hidden; "--hidden" is accepted as well.
inline constexpr const char* kHidden = "/hidden";
inline constexpr const char* kHiddenLong = "--hidden";

/// Whether `word` is one of the words of `commandLine` (quoted words count
/// as one; the quotes are not part of it).
bool containsWord(const juce::String& commandLine, const juce::String& word);
bool containsQuitSwitch(const juce::String& commandLine);
bool startsHidden(const juce::String& commandLine);
}  // namespace commandline

}  // namespace tavroap
