#include "tavro/app/BaseApp.h"

#include "tavro/Log.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace tavroap {

namespace {

volatile std::sig_atomic_t quitSignalled = 0;
void onQuitSignal(int) { quitSignalled = 1; }

/// At most `limit` bytes of `text`, cut at a character boundary.
std::size_t utf8PrefixLength(const char* text, std::size_t limit)
{
    std::size_t length = std::strlen(text);
    if (length <= limit)
        return length;
    length = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

bool ringExists(const std::string& ringName, uint32_t dataSize)
{
    event::CSharedRing ring;
    const bool valid = ring.create(ringName, dataSize, event::CSharedRing::kProducer);
    ring.close();
    return valid;
}

}  // namespace

CBaseApp::CBaseApp(juce::String applicationName, juce::String instanceKey)
    : applicationName_(std::move(applicationName)), instanceKey_(std::move(instanceKey))
{
}

CBaseApp::~CBaseApp()
{
    // As the ring's creator, closing it removes its name: a launch waiting
    // for this instance to end sees that.
    if (instanceRing_)
        instanceRing_->close();
    instanceRing_.reset();
    instanceLock_.reset();
}

bool CBaseApp::forwardCommandLine(const std::string& ringName, const juce::String& commandLine)
{
    event::CSharedRing ring;
    if (!ring.create(ringName, kInstanceRingDataSize, event::CSharedRing::kProducer)) {
        ring.close();
        return false;
    }
    if (void* payload = ring.reserve(sizeof(CAnotherInstanceStartedEvent))) {
        CAnotherInstanceStartedEvent record;
        std::memset(record.commandLine, 0, sizeof record.commandLine);
        const char* text = commandLine.toRawUTF8();
        std::memcpy(record.commandLine, text, utf8PrefixLength(text, CAnotherInstanceStartedEvent::kMaxText));
        std::memcpy(payload, &record, sizeof record);
        ring.commit(payload);
    }
    ring.close();
    return true;
}

bool CBaseApp::forwardToRunningInstance(const juce::String& commandLine)
{
    const std::string ringName = instanceRingName(instanceKey_);
    if (!forwardCommandLine(ringName, commandLine))
        return false;

    if (commandline::containsQuitSwitch(commandLine)) {
        const double began = juce::Time::getMillisecondCounterHiRes();
        for (;;) {
            if (juce::Time::getMillisecondCounterHiRes() - began >= kQuitWaitSeconds * 1000.0) {
                std::fputs("ERROR_TIMEOUT\n", stdout);
                std::fflush(stdout);
                setApplicationReturnValue(1);
                break;
            }
            juce::Thread::sleep(500);
            if (!ringExists(ringName, kInstanceRingDataSize))
                break;
            // An instance that ended without removing its ring (it was
            // killed) has let go of the lock.
            CInstanceLock probe;
            if (probe.enter(applicationName_))
                break;
        }
        juce::Thread::sleep(1000);
    }
    quit();
    return true;
}

void CBaseApp::initialise(const juce::String& commandLine)
{
    // 1. Is another controller of this user running?
    {
        auto probe = std::make_unique<CInstanceLock>();
        std::string error;
        const bool free = probe->enter(applicationName_, &error);
        probe.reset();
        if (!free && error.empty() && forwardToRunningInstance(commandLine))
            return;
        if (!error.empty())
            std::fprintf(stderr, "%s: the instance lock cannot be taken: %s\n", applicationName_.toRawUTF8(),
                         error.c_str());
    }
    // 2. Nobody to tell to quit.
    if (commandline::containsQuitSwitch(commandLine)) {
        quit();
        return;
    }
    // 3. Become the instance.
    instanceLock_ = std::make_unique<CInstanceLock>();
    if (!instanceLock_->enter(applicationName_)) {
        instanceLock_.reset();
        quit();
        return;
    }
    // 4. The ring later launches write to.
    instanceRing_ = std::make_unique<event::CSharedRing>();
    if (!instanceRing_->create(instanceRingName(instanceKey_), kInstanceRingDataSize, event::CSharedRing::kConsumer))
        std::fprintf(stderr, "%s: the instance ring cannot be created; a second launch will not find this one\n",
                     applicationName_.toRawUTF8());
    // 5. Run. SIGTERM (a session ending, a service manager) and SIGINT end
    // the controller as a quit request does, so it shuts down in order.
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    startTimer(100);
    started_ = true;
    try {
        onStartup(commandLine);
    } catch (const std::exception& error) {
        unhandledException(&error, __FILE__, __LINE__);
    } catch (...) {
        unhandledException(nullptr, __FILE__, __LINE__);
    }
}

void CBaseApp::shutdown()
{
    stopTimer();
    if (started_)
        onShutdown();
    if (instanceLock_) {
        instanceLock_->exit();
        instanceLock_.reset();
    }
}

void CBaseApp::timerCallback()
{
    if (quitSignalled != 0) {
        quitSignalled = 0;
        systemRequestedQuit();
    }
    if (!instanceRing_ || !instanceRing_->isValid())
        return;
    uint32_t bytes = 0;
    while (const void* payload = instanceRing_->peek(&bytes)) {
        // Another process wrote this: only the record the ring is for, and
        // only whole, with its text ended inside it.
        if (bytes >= sizeof(CAnotherInstanceStartedEvent) &&
            event::eventIdOf(payload) == CAnotherInstanceStartedEvent::id()) {
            CAnotherInstanceStartedEvent record;
            std::memcpy(&record, payload, sizeof record);
            record.commandLine[sizeof record.commandLine - 1] = '\0';
            instanceRing_->release();
            event::dispatchEvent(&record, event::transport::kGui);
        } else {
            instanceRing_->release();
        }
    }
}

void CBaseApp::handle(const CAnotherInstanceStartedEvent& record)
{
    const juce::String commandLine = juce::String::fromUTF8(
        record.commandLine, int(strnlen(record.commandLine, sizeof record.commandLine)));
    if (commandline::containsQuitSwitch(commandLine))
        quit();
    else
        onAnotherInstance(commandLine);
}

}  // namespace tavroap
