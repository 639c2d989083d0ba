#pragma once
// SystemPowerHandler: the thread "SystemPowerHandler" that hears the system's
// sleep and wake messages, logs them and always lets the sleep go ahead at
// once. It neither stops nor restarts streaming: the play-through follows the
// devices themselves.
//
// On Linux the messages come from systemd-logind on the system bus: the
// registration takes a "delay" sleep inhibitor (so logind waits for our
// answer); PrepareForSleep(true) is "kIOMessageSystemWillSleep", answered by
// releasing the inhibitor at once; PrepareForSleep(false) is
// "kIOMessageSystemHasPoweredOn", after which a new inhibitor is taken for the
// next sleep. Without a system bus, or without logind on it, the
// registration fails with one WARN line and the controller goes on.
//
// Threading: constructed and destroyed on a control thread; the bus is used
// only on the handler's own thread.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace apcontrol {

class CAPC;

class SystemPowerHandler : public juce::Thread {
public:
    /// Power message types (the values the power manager uses).
    enum EMessage : uint32_t {
        kIOMessageCanSystemSleep = 0xE0000270,
        kIOMessageSystemWillSleep = 0xE0000280,
        kIOMessageSystemHasPoweredOn = 0xE0000300,
    };

    explicit SystemPowerHandler(CAPC* owner);
    /// Stops the thread (its bus loop ends within 100 ms) and closes the bus.
    ~SystemPowerHandler() override;

    void run() override;

    /// Whether the registration succeeded (tests).
    bool isRegistered() const { return registered_.load(); }

    /// Handles one power message on this thread; `argument` identifies the request.
    void powerCallback(uint32_t messageType, intptr_t argument);

private:
    bool takeInhibitor();
    void allowPowerChange();

    CAPC* owner_;
    sd_bus* bus_ = nullptr;           ///< the system bus; the "root connection"
    sd_bus_slot* signalSlot_ = nullptr;  ///< the PrepareForSleep match; the "notifier"
    int inhibitor_ = -1;                      ///< delay inhibitor descriptor, -1 when none
    std::atomic<bool> registered_{false};

};

}  // namespace apcontrol
