#pragma once
// The start-up connection: APCStartupJob, a job of the ThreadPoolSingleton,
// gets the processor control, makes the main component its listener and
// connects it. While connecting fails it logs an ERROR and asks the user
// (OK/Cancel box, warning icon, the application's name as title) whether to
// try again; OK tries again, Cancel asks the main component to quit. The
// main component learns the outcome through two posted commands:
// kProcessorConnected (1) and kQuitRequested (2).
//
// A driver that does not answer fails the connection after the transport's
// time-out, like a missing one. A job asked to stop (the application quits)
// makes a connection attempt in progress give up at once.
//
// Threading: the job runs on a pool thread; the box is shown on the message
// thread while the job waits for the answer; commands are posted, so they
// reach the main component on the message thread.

#include "tavro/APC.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace apcontrol {

/// What the start-up job tells the main component; implemented by it.
class IStartupTarget {
public:
    enum ECommand : int { kResetDisplay = 0, kProcessorConnected = 1, kQuitRequested = 2 };
    virtual ~IStartupTarget() = default;
    /// Posts the command to the target's message-thread handler (does not run it here).
    virtual void postStartupCommand(int command) = 0;
};

/// Asks whether to try connecting again: true for OK, false for Cancel.
/// Called on the job's thread.
using RetryPrompt = std::function<bool(const juce::String& title, const juce::String& text)>;

/// The box of the framework, shown on the message thread (the caller waits).
bool showRetryBox(const juce::String& title, const juce::String& text);

class APCStartupJob : public juce::ThreadPoolJob, private juce::Thread::Listener {
public:
    static constexpr const char* kRetryText =
        "Failed to connect to Tavro Processor Device, press OK to try again or Cancel to close application";

    /// `listener` is added to the control (may be null); `control` defaults to
    /// CAPC::getInstance(); `prompt` defaults to showRetryBox.
    APCStartupJob(IStartupTarget& target, IDeviceListener* listener, CAPC* control = nullptr,
                  RetryPrompt prompt = showRetryBox);

    ~APCStartupJob() override;

    JobStatus runJob() override;

private:
    /// The pool asked the job to stop: a connection attempt gives up.
    void exitSignalSent() override;

    IStartupTarget& target_;
    IDeviceListener* listener_;
    std::atomic<CAPC*> control_;
    RetryPrompt prompt_;
};

/// The pool that runs the start-up job: 4 threads, made on first use and
/// deleted at application shutdown. Its threads stay idle (waiting, no CPU)
/// until the pool is deleted.
class ThreadPoolSingleton {
public:
    static constexpr int kThreads = 4;
    static juce::ThreadPool& getInstance();
    /// Asks running jobs to stop, waits for them (a WARN line after
    /// `timeoutMs`, but never a killed thread) and deletes the pool.
    static void deleteInstance(int timeoutMs = 5000);
};

}  // namespace apcontrol
