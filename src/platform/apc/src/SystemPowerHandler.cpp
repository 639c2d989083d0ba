// SystemPowerHandler on systemd-logind (sd-bus): PrepareForSleep(true) is the
// power manager's "system will sleep", PrepareForSleep(false) its "system has
// powered on". A delay inhibitor makes logind wait for our answer, which is
// always given at once by releasing it.

#include "tavro/SystemPowerHandler.h"

#include "tavro/Log.h"

#include "StopThread.h"

#include <fcntl.h>
#include <unistd.h>

#if TAVRO_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace apcontrol {

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr uint64_t kWaitMicroseconds = 100000;
}  // namespace

SystemPowerHandler::SystemPowerHandler(CAPC* owner) : juce::Thread("SystemPowerHandler"), owner_(owner) {}

SystemPowerHandler::~SystemPowerHandler()
{
    // The bus loop looks at the exit request every 100 ms and closes the bus
    // on its way out.
    stopWithoutForce(*this, 2000);
}

#if TAVRO_HAVE_SDBUS

namespace {
int onPrepareForSleep(sd_bus_message* message, void* userData, sd_bus_error*)
{
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0)
        return 0;
    static_cast<SystemPowerHandler*>(userData)->powerCallback(start ? SystemPowerHandler::kIOMessageSystemWillSleep
                                                                    : SystemPowerHandler::kIOMessageSystemHasPoweredOn,
                                                              0);
    return 0;
}
}  // namespace

void SystemPowerHandler::run()
{
    bool ok = sd_bus_open_system(&bus_) >= 0;
    std::string logind;
    // The registration: the bus (root connection), the signal match (notifier)
    // and a delay inhibitor.
    if (ok) {
        // Signals are taken only from the process that owns logind's name.
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* owner = nullptr;
        ok = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", &error, &reply, "s", kLogind) >= 0 &&
             sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr;
        if (ok)
            logind = owner;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    ok = ok && sd_bus_match_signal(bus_, &signalSlot_, logind.c_str(), kLogindPath, kLogindManager, "PrepareForSleep",
                                   &onPrepareForSleep, this) >= 0;
    ok = ok && takeInhibitor();
    if (!ok) {
        TLOG_WARN("IORegisterForSystemPower failed!");
    } else {
        registered_.store(true);
        while (!threadShouldExit()) {
            const int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0) {
                TLOG_WARN("SystemPowerHandler: the system bus went away (error " << -processed << ")");
                break;
            }
            if (processed > 0)
                continue;
            sd_bus_wait(bus_, kWaitMicroseconds);
        }
    }
    registered_.store(false);
    signalSlot_ = sd_bus_slot_unref(signalSlot_);
    allowPowerChange();
    bus_ = sd_bus_flush_close_unref(bus_);
}

bool SystemPowerHandler::takeInhibitor()
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int descriptor = -1;
    const bool ok = sd_bus_call_method(bus_, kLogind, kLogindPath, kLogindManager, "Inhibit", &error, &reply, "ssss",
                                       "sleep", "Tavro Audio Processor", "Notes sleep and wake in its log",
                                       "delay") >= 0 &&
                    sd_bus_message_read(reply, "h", &descriptor) >= 0 && descriptor >= 0;
    if (ok) {
        // The descriptor belongs to the reply; keep a copy of our own.
        inhibitor_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    } else if (error.message != nullptr) {
        TLOG_DEBUG("SystemPowerHandler: Inhibit failed: " << error.message);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok && inhibitor_ >= 0;
}


#else  // no sd-bus in this build: there is no power manager to register with

void SystemPowerHandler::run() { TLOG_WARN("IORegisterForSystemPower failed!"); }
bool SystemPowerHandler::takeInhibitor() { return false; }

#endif

void SystemPowerHandler::powerCallback(uint32_t messageType, intptr_t)
{
    switch (messageType) {
    case kIOMessageCanSystemSleep:
        TLOG_INFO("kIOMessageCanSystemSleep");
        allowPowerChange();
        break;
    case kIOMessageSystemWillSleep:
        TLOG_INFO("kIOMessageSystemWillSleep");
        allowPowerChange();
        break;
    case kIOMessageSystemHasPoweredOn:
        TLOG_INFO("kIOMessageSystemHasPoweredOn");
#if TAVRO_HAVE_SDBUS
        // Be asked again before the next sleep.
        if (inhibitor_ < 0 && bus_ != nullptr)
            takeInhibitor();
#endif
        break;
    default:
        break;
    }
}

void SystemPowerHandler::allowPowerChange()
{
    if (inhibitor_ >= 0) {
        ::close(inhibitor_);
        inhibitor_ = -1;
    }
}

}  // namespace apcontrol
