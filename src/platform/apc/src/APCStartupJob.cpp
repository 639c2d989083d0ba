// The start-up job and its thread pool.

#include "tavro/APCStartupJob.h"

#include "tavro/Log.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace apcontrol {

namespace {

juce::String applicationName()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationName();
    return "Tavro Audio Processor";
}

std::mutex& poolLock()
{
    static std::mutex lock;
    return lock;
}
std::unique_ptr<juce::ThreadPool>& poolPointer()
{
    static std::unique_ptr<juce::ThreadPool> pool;
    return pool;
}

}  // namespace

bool showRetryBox(const juce::String& title, const juce::String& text)
{
    // The box is shown without a modal loop of its own, and this (pool)
    // thread waits for the answer. A modal loop run inside a message would
    // nest the framework's event dispatch; on Linux the outer dispatch then
    // misses a quit that arrives in the same round (as Cancel's does), and
    // the application waits for an X event that a bare display never sends.
    struct Answer {
        juce::WaitableEvent given;
        std::atomic<bool> ok{false};
    };
    auto answer = std::make_shared<Answer>();
    juce::MessageManager::callAsync([answer, title, text] {
        juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, title, text, {}, {}, nullptr,
                                           juce::ModalCallbackFunction::create([answer](int result) {
                                               answer->ok = result != 0;
                                               answer->given.signal();
                                           }));
    });
    // A job asked to stop (the application ends) does not wait for the box.
    auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
    while (!answer->given.wait(100))
        if (job != nullptr && job->shouldExit())
            return false;
    return answer->ok;
}

APCStartupJob::APCStartupJob(IStartupTarget& target, IDeviceListener* listener, CAPC* control, RetryPrompt prompt)
    : juce::ThreadPoolJob("APCStartupJob"), target_(target), listener_(listener), control_(control),
      prompt_(std::move(prompt))
{
    addListener(this);
}

APCStartupJob::~APCStartupJob() { removeListener(this); }

void APCStartupJob::exitSignalSent()
{
    // Called on the thread that stops the pool, while runJob may be waiting
    // for a daemon that does not answer.
    if (CAPC* control = control_.load())
        control->cancelConnect();
}

juce::ThreadPoolJob::JobStatus APCStartupJob::runJob()
{
    CAPC* control = control_.load();
    if (control == nullptr) {
        control = CAPC::getInstance();
        control_.store(control);
    }
    control->addListener(listener_);
    while (!shouldExit()) {
        if (control->connect()) {
            target_.postStartupCommand(IStartupTarget::kProcessorConnected);
            return jobHasFinished;
        }
        TLOG_ERROR("Failed to connect to Tavro Server/Driver");
        if (shouldExit())
            break;
        if (!prompt_(applicationName(), kRetryText)) {
            target_.postStartupCommand(IStartupTarget::kQuitRequested);
            return jobHasFinished;
        }
    }
    return jobHasFinished;
}

juce::ThreadPool& ThreadPoolSingleton::getInstance()
{
    std::lock_guard<std::mutex> guard(poolLock());
    auto& pool = poolPointer();
    if (!pool)
        pool = std::make_unique<juce::ThreadPool>(kThreads);
    return *pool;
}

void ThreadPoolSingleton::deleteInstance(int timeoutMs)
{
    std::unique_ptr<juce::ThreadPool> pool;
    {
        std::lock_guard<std::mutex> guard(poolLock());
        pool = std::move(poolPointer());
    }
    if (!pool)
        return;
    if (!pool->removeAllJobs(true, timeoutMs)) {
        // The pool's destructor would kill a job still running; wait for it instead.
        TLOG_WARN("The start-up job did not stop within " << timeoutMs << " ms, waiting for it");
        pool->removeAllJobs(true, -1);
    }
}

}  // namespace apcontrol
