#pragma once
// CBaseApp: a JUCE application that runs once per user. It owns the
// single-instance machinery and the start and stop template; the derived
// application fills in onStartup, onShutdown and onAnotherInstance.
//
// initialise(command line):
//  1. probe the instance lock without waiting; when another process holds it,
//     forward this command line through the instance ring as a
//     CAnotherInstanceStartedEvent and quit. With the quit switch, first wait
//     (up to 20 s; "ERROR_TIMEOUT" on standard output after that) until the
//     running instance's ring is gone, then one more second.
//  2. the quit switch without a running instance: quit;
//  3. take the lock (quit when that fails);
//  4. create the instance ring as its consumer (4096 bytes);
//  5. start the 100 ms timer, mark started, call onStartup.
// Every 100 ms the timer hands the ring's records to the handlers of
// transport 8; a forwarded command line with the quit switch quits, any
// other goes to onAnotherInstance.
// SIGTERM and SIGINT ask the application to quit (seen by the same timer).
// shutdown(): stop the timer, onShutdown (only when started), release the lock.
//
// Threading: message thread only.

#include "events/Events.h"
#include "events/Handler.h"
#include "events/SharedRing.h"
#include "tavro/app/InstanceLock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tavroap {

class CBaseApp : public juce::JUCEApplication,
                 public juce::Timer,
                 public event::CEventHandler<CAnotherInstanceStartedEvent, event::transport::kGui> {
public:
    /// Data size of the instance ring's record area.
    static constexpr uint32_t kInstanceRingDataSize = 4096;
    /// How long a launch with the quit switch waits for the running instance to end.
    static constexpr double kQuitWaitSeconds = 20.0;

    CBaseApp(juce::String applicationName, juce::String instanceKey);
    ~CBaseApp() override;

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;

    /// The controller's own start-up, once this process is the single instance.
    virtual void onStartup(const juce::String& commandLine) = 0;
    /// The controller's own shutdown (only after onStartup).
    virtual void onShutdown() = 0;
    /// Another launch forwarded its command line (without the quit switch).
    virtual void onAnotherInstance(const juce::String& commandLine) = 0;

    void timerCallback() override;
    void handle(const CAnotherInstanceStartedEvent& record) override;

    /// Forwards `commandLine` to the instance whose ring is `ringName`: true
    /// when the ring was there (a full ring forwards nothing but still counts).
    static bool forwardCommandLine(const std::string& ringName, const juce::String& commandLine);

protected:
    bool isStarted() const noexcept { return started_; }

private:
    /// Step 1 when another process holds the lock: true when this launch is
    /// done (it forwarded and quit), false to go on with step 2.
    bool forwardToRunningInstance(const juce::String& commandLine);

    juce::String applicationName_;
    juce::String instanceKey_;
    bool started_ = false;
    std::unique_ptr<CInstanceLock> instanceLock_;
    std::unique_ptr<event::CSharedRing> instanceRing_;
};

}  // namespace tavroap
