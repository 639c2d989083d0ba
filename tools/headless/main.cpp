// tavro-headless: runs the controller's start-up path without a window. The
// start-up job connects the processor control (retrying or giving up as the
// options say, where the window would ask); once connected, the stored
// output device, filter, filtering switch and coefficient set are restored as
// the main component restores them; then it runs until the time is up or it
// is told to stop (SIGINT, SIGTERM). Optionally it switches to another filter
// while it runs. It prints what it did on standard output; the log goes to
// the controller's log file.

#include "tavro/APCStartupJob.h"
#include "tavro/FilterSummary.h"
#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/Startup.h"
#include "tavro/cli/Cli.h"
#include "tavro/hal/Providers.h"
#include "tavro/hal/SimulatedProvider.h"

#include "APCImpl.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Set only by onSignal. LoopEnd's check and the connect prompt both poll it, so SIGINT or SIGTERM
// ends the run at the next 50 ms tick, or cuts a retry wait short within about 100 ms.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// The empty strings and -1 values mean "not given", and restore() then falls back to the stored
// setting. main fills this before the start-up job is queued, and HeadlessController works on its
// own copy.
struct Options {
    std::string device;      // empty: the stored "device"
    std::string filter;      // empty: the stored "filterPath"
    int minimumPhase = -1;   // -1: the stored "minPhase"
    int filtering = -1;      // -1: on when a filter is named, else the stored "filtering"
    double seconds = 0;      // 0: until stopped
    std::string switchFilter;
    // Seconds between the end of restore() and the filter switch. It is used only when
    // switchFilter is set.
    double switchAfter = 1.0;
    // How many times the connect prompt answers "retry" before it cancels. With 0 it cancels at
    // the first failure.
    int retries = 0;
    bool stats = false;
    int channels = 0;        // 0: the device's own channel count
};

// Prints one indented line for each entry describeInstalledFilters returns. It is called after the
// restore and after a switch, so the output shows the state after each change.
void printFilters(apcontrol::CAPC& control)
{
    for (const auto& line : apcontrol::describeInstalledFilters(control))
        std::printf("  %s\n", line.c_str());
}

/// The render cycle's counters and where its time went, for --stats.
void printStats(apcontrol::CAPC& control)
{
    // Without an implementation or a play-through, nothing is printed at all.
    auto* impl = control.impl();
    if (impl == nullptr || impl->playThrough == nullptr)
        return;
    const TavroPlayThrough& playThrough = *impl->playThrough;
    const auto counters = playThrough.GetRenderCounters();
    std::printf("tavro-headless: render cycles %llu, late cycles %llu (work over the block period), failed fetches %llu\n",
                static_cast<unsigned long long>(counters.cycles), static_cast<unsigned long long>(counters.lateCycles),
                static_cast<unsigned long long>(counters.failedFetches));
    // The first line gives each stage's worst time on its own. The second gives how the single
    // slowest whole cycle split over the stages.
    const auto run = playThrough.GetRenderTimes().run();
    // Nanoseconds to milliseconds: 2,500,000 ns prints as 2.500.
    auto milliseconds = [](uint64_t ns) { return double(ns) / 1e6; };
    std::printf("tavro-headless: worst stage times (ms):");
    for (std::size_t s = 0; s < TavroPlayThrough::kRenderStageCount; ++s)
        std::printf(" %s %.3f", TavroPlayThrough::RenderStageName(s), milliseconds(run.worst[s]));
    std::printf("\ntavro-headless: slowest cycle %.3f ms:", milliseconds(run.slowestTotal));
    for (std::size_t s = 0; s < TavroPlayThrough::kRenderStageCount; ++s)
        std::printf(" %s %.3f", TavroPlayThrough::RenderStageName(s), milliseconds(run.slowest[s]));
    std::printf("\n");
    // The device line appears only while the play-through's output device id still resolves to a
    // device.
    if (auto device = playThrough.GetAudioSystem().device(playThrough.GetOutputDeviceId())) {
        const auto figures = device->ioFigures();
        std::printf("tavro-headless: output device cycles %llu, late callbacks %llu; worst (ms):",
                    static_cast<unsigned long long>(figures.cycles), static_cast<unsigned long long>(figures.lateCallbacks));
        for (std::size_t s = 0; s < tavro::hal::IOFigures::kStageCount; ++s)
            std::printf(" %s %.3f", tavro::hal::IOFigures::stageName(s), milliseconds(figures.times.worst[s]));
        std::printf("\n");
    }
    std::fflush(stdout);
}

/// Ends the message loop once `due` says so (checked 20 times a second).
class LoopEnd : public juce::Timer {
public:
    // The message loop sleeps until a message arrives. This polling timer is therefore what lets a
    // signal or the time limit end the run.
    explicit LoopEnd(std::function<bool()> due) : due_(std::move(due)) { startTimer(50); }
    ~LoopEnd() override { stopTimer(); }

    void timerCallback() override
    {
        if (!due_())
            return;
        // The timer stops itself so the check does not run again once the loop has been told to
        // end.
        stopTimer();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

private:
    std::function<bool()> due_;
};

/// Stands in for the main component: receives the start-up commands and
/// restores the settings; tells the user about streaming.
class HeadlessController : public apcontrol::IStartupTarget,
                           public apcontrol::IDeviceListener,
                           public juce::MessageListener,
                           public juce::Timer {
public:
    explicit HeadlessController(const Options& options) : options_(options) {}

    // Called by the start-up job. The command is wrapped in a message, and postMessage takes
    // ownership of it. handleMessage then deals with it on the message thread, so restore() runs
    // there.
    void postStartupCommand(int command) override { postMessage(new CommandMessage(command)); }

    void handleMessage(const juce::Message& message) override
    {
        // The cast holds because postStartupCommand is the only place here that posts to this
        // listener, and it posts only CommandMessage.
        const int command = static_cast<const CommandMessage&>(message).command;
        // The connected command restores the settings. The quit command sets quit, which LoopEnd's
        // check reads. Any other command is ignored.
        if (command == kProcessorConnected)
            restore();
        else if (command == kQuitRequested)
            quit = true;
    }

    void onDevicesUpdated(int) override { std::printf("tavro-headless: the device list changed\n"); }
    void onProcessorConnected(const apcontrol::DeviceFormat& format, bool, int) override
    {
        // The flush makes each line appear at once even when standard output is a pipe.
        std::printf("tavro-headless: streaming %u Hz, %u channels\n", format.sampleRate, format.channels);
        std::fflush(stdout);
    }
    void onProcessorDisconnected() override
    {
        std::printf("tavro-headless: stopped streaming\n");
        std::fflush(stdout);
    }
    void onDevicePropertyChanged() override {}

    // One-shot: restore() starts it only when --switch-filter is given, and it stops itself before
    // switching, so the switch happens once.
    void timerCallback() override
    {
        stopTimer();
        apcontrol::CAPC& control = *apcontrol::CAPC::getInstance();
        const apcontrol::EResult result = control.setFilter(options_.switchFilter);
        std::printf("tavro-headless: switched to filter '%s' (result %d)\n", options_.switchFilter.c_str(), int(result));
        // The coefficient-set choice made in restore() is applied again only when the switch
        // returned success and that choice was minimum latency.
        if (result == apcontrol::kSuccess && minimumPhase_)
            control.setMinimumPhase(true);
        printFilters(control);
        std::fflush(stdout);
    }

    // Set by the quit command; LoopEnd ends the loop when it sees it.
    bool quit = false;
    // Set by restore(). main's exit status is 0 exactly when this became true, whatever failed
    // after connecting.
    bool connected = false;

private:
    struct CommandMessage : juce::Message {
        explicit CommandMessage(int c) : command(c) {}
        int command;
    };

    // Picks the device, streams on it, and then applies the filter, the filtering switch and the
    // coefficient set, in that order. Finally it arms the switch timer.
    void restore()
    {
        apcontrol::CAPC& control = *apcontrol::CAPC::getInstance();
        connected = true;
        std::printf("tavro-headless: connected to the driver\n");
        // The stored device, or the one the play-through has.
        std::string stored = options_.device.empty() ? tavroap::Settings::device().toStdString() : options_.device;
        // "default" means the system default recorded at start-up, resolved by defaultDeviceName.
        if (stored == "default")
            stored = defaultDeviceName(control);
        // The channel count is set before streaming restarts, so the device opens with it.
        if (options_.channels > 0)
            setChannels(control, stored, std::uint32_t(options_.channels));
        apcontrol::DeviceFormat format;
        // A separate copy from stored, so the failure messages still print the device that was
        // asked for.
        std::string name = stored;
        bool streaming = control.restartStreaming(name, format);
        // If the named device cannot stream, the play-through's current device is tried instead.
        if (!streaming)
            streaming = control.restartOnCurrentDevice(name, format);
        if (streaming) {
            // Only a device that streams is saved, so a missing device leaves the stored choice as
            // it was.
            tavroap::Settings::setDevice(juce::String::fromUTF8(name.c_str()));
            std::printf("tavro-headless: output device '%s' (%u Hz, %u channels)\n", name.c_str(), format.sampleRate,
                        format.channels);
        } else {
            std::string listed;
            // getDeviceName(0) failing means nothing is listed. Otherwise the loop prints names
            // until getDeviceName fails.
            if (!control.getDeviceName(0, listed)) {
                std::printf("tavro-headless: output device '%s' not available; there is no other\n", stored.c_str());
            } else {
                std::printf("tavro-headless: output device '%s' not available; devices are:\n", stored.c_str());
                for (std::size_t i = 0; control.getDeviceName(i, listed); ++i)
                    std::printf("  %s\n", listed.c_str());
            }
        }
        const std::string filter =
            options_.filter.empty() ? tavroap::Settings::filterPath().toStdString() : options_.filter;
        // An empty name, with none given and none stored, leaves the filter untouched.
        if (!filter.empty()) {
            const apcontrol::EResult result = control.setFilter(filter);
            std::printf("tavro-headless: filter '%s' (result %d)\n", filter.c_str(), int(result));
        }
        // An explicit --filtering wins. Otherwise, naming a filter with --filter turns filtering
        // on, and failing that the stored switch holds. A filter that is only stored does not
        // force filtering on.
        const bool filtering =
            options_.filtering >= 0 ? options_.filtering == 1 : (!options_.filter.empty() || tavroap::Settings::filtering());
        control.setFilteringEnabled(filtering);
        // Kept in a member so the switch timer can apply it again.
        minimumPhase_ = options_.minimumPhase >= 0 ? options_.minimumPhase == 1 : tavroap::Settings::minPhase();
        control.setMinimumPhase(minimumPhase_);
        std::printf("tavro-headless: filtering %s, %s, DSP gain %.1f dB\n", filtering ? "on" : "off",
                    minimumPhase_ ? "minimum latency" : "maximum performance", control.getMasterGain());
        printFilters(control);
        // The delay counts from here, so --switch-after 1.5 switches 1500 ms after connecting.
        if (!options_.switchFilter.empty())
            startTimer(int(options_.switchAfter * 1000));
        // Without an output device nothing is heard: the virtual device keeps
        // time by itself, so applications still play through.
        std::printf("tavro-headless: %s\n", streaming ? "ready" : "no output device");
        std::fflush(stdout);
    }

    /// Sets the named output device to this many channels at its rate (a
    /// device that opens in stereo can then be played with all its channels).
    static void setChannels(apcontrol::CAPC& control, const std::string& name, std::uint32_t channels)
    {
        // Takes the first output device whose name matches and whose output format can be read. A
        // name that matches nothing changes nothing and prints nothing.
        auto& system = control.impl()->playThrough->GetAudioSystem();
        for (const tavro::hal::DeviceId id : system.outputDevices()) {
            auto device = system.device(id);
            tavro::hal::StreamDescription format;
            if (!device || device->name() != name ||
                device->physicalFormat(tavro::hal::Direction::Output, 0, format) != tavro::hal::kOk)
                continue;
            format.channelsPerFrame = channels;
            // Frame and packet sizes follow the new channel count: 8 channels of 32 bits give 32
            // bytes.
            format.bytesPerFrame = format.bytesPerPacket = channels * (format.bitsPerChannel / 8);
            if (device->setPhysicalFormat(tavro::hal::Direction::Output, 0, format) != tavro::hal::kOk)
                std::printf("tavro-headless: '%s' does not take %u channels\n", name.c_str(), channels);
            // Returns after the first match, whether or not the device took the format.
            return;
        }
    }

    /// The system's default output device from before the virtual device
    /// existed, else the first listed device.
    static std::string defaultDeviceName(apcontrol::CAPC& control)
    {
        auto& system = control.impl()->playThrough->GetAudioSystem();
        std::string name;
        // The default recorded at start-up is returned only if the control still finds it by name.
        // Otherwise the first listed device is returned.
        if (auto device = system.device(control.impl()->playThrough->GetDefaultOutputAtInit()))
            if (control.findDevice(device->name()))
                return device->name();
        control.getDeviceName(0, name);
        return name;
    }

    Options options_;
    bool minimumPhase_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Connects the processor control as the controller does at start-up, restores (or takes from the "
                 "options) the output device, filter, filtering switch and coefficient set, and runs until the time "
                 "is up or it is stopped (Ctrl-C). Filter names are looked up in the Filters folder.",
                 "tavro-headless");
    tavro::cli::Configure(app);
    // Options left unset keep their defaults, which restore() reads as "use the stored setting".
    Options options;
    std::string providers, devicesFile;
    app.add_option("--device", options.device, "output device name, or default (the system's default)")
        ->type_name("NAME");
    app.add_option("--filter", options.filter, "filter name (in the Filters folder)")->type_name("NAME");
    // --min-phase and --filtering accept only 0 or 1, so -1 remains only when the option is
    // absent.
    app.add_option("--min-phase", options.minimumPhase, "1: minimum latency, 0: maximum performance")
        ->check(CLI::IsMember({0, 1}));
    app.add_option("--filtering", options.filtering, "filtering on (1) or off (0)")->check(CLI::IsMember({0, 1}));
    app.add_option("--seconds", options.seconds, "run this long (0: until stopped)")->check(CLI::NonNegativeNumber);
    app.add_option("--switch-filter", options.switchFilter, "switch to this filter while it runs")->type_name("NAME");
    app.add_option("--switch-after", options.switchAfter, "seconds before the switch")->check(CLI::NonNegativeNumber);
    app.add_option("--retries", options.retries, "how often to retry connecting to the driver")
        ->check(CLI::Range(0, 1000000));
    CLI::Option* providersOption =
        app.add_option("--audio-providers", providers, "comma-separated real, virtual, simulated or none")
            ->type_name("LIST");
    CLI::Option* devicesOption =
        app.add_option("--simulated-devices", devicesFile, "simulated devices described in a JSON file")
            ->type_name("FILE");
    app.add_option("--channels", options.channels, "open the output device with this many channels")
        ->check(CLI::Range(1, 64));
    app.add_flag("--stats", options.stats, "print the render cycle's counters and worst stage times on exit");
    // A returned status ends the program with that status.
    if (auto status = tavro::cli::Parse(app, argc, argv))
        return *status;
    // Only options actually given are passed on, so resolveProviderSelection can fall back to the
    // stored AudioProviders and SimulatedDevices values.
    std::vector<std::string> arguments;
    if (providersOption->count() > 0)
        arguments.push_back("--audio-providers=" + providers);
    if (devicesOption->count() > 0)
        arguments.push_back("--simulated-devices=" + devicesFile);

    // The handlers are installed before JUCE starts, so a signal during start-up sets the flag
    // too.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int status = 0;
    {
        // The inner scope destroys the controller, the start-up state and this initialiser before
        // main returns status.
        juce::ScopedJuceInitialiser_GUI juce;
        tavroap::StartupState startup;
        // A logging or settings failure is reported but does not stop the run.
        try {
            tavroap::startLoggingAndSettings(startup);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tavro-headless: no log file (%s)\n", error.what());
        }

        tavro::hal::ProviderSelection selection;
        std::string error;
        const juce::String storedProviders = tavroap::Settings::file().getValue("AudioProviders");
        const juce::String storedDevices = tavroap::Settings::file().getValue("SimulatedDevices");
        if (!tavro::hal::resolveProviderSelection(arguments, storedProviders.toStdString(), storedDevices.toStdString(),
                                                  selection, error)) {
            return tavro::cli::Fail(app, EX_USAGE, error);
        }
        // An unreadable devices file exits with EX_NOINPUT; any other failed check exits with
        // EX_DATAERR.
        if (!selection.simulatedDevicesFile.empty()) {
            const auto check = tavro::hal::checkDevicesFile(selection.simulatedDevicesFile, error);
            if (check != tavro::hal::DevicesFileCheck::Ok)
                return tavro::cli::Fail(app, check == tavro::hal::DevicesFileCheck::Unreadable ? EX_NOINPUT : EX_DATAERR,
                                        error);
        }
        tavro::hal::installProviders(tavro::hal::AudioSystem::shared(), selection);

        HeadlessController controller(options);
        int retriesLeft = options.retries;
        // Answers the connection failure the window would show as a dialog: true retries and false
        // gives up. With --retries 2, retriesLeft goes 2, 1, 0, so the first two failures retry
        // and the third cancels.
        auto prompt = [&](const juce::String& title, const juce::String& text) {
            std::fprintf(stderr, "%s: %s\n", title.toRawUTF8(), text.toRawUTF8());
            if (retriesLeft-- <= 0 || stopRequested) {
                std::fprintf(stderr, "tavro-headless: Cancel (is the driver daemon TavroAudioProcessor running?)\n");
                return false;
            }
            std::fprintf(stderr, "tavro-headless: OK, trying again in a second\n");
            // Waits one second as ten 100 ms sleeps, so a signal cuts the wait short.
            for (int i = 0; i < 10 && !stopRequested; ++i)
                juce::Thread::sleep(100);
            return !stopRequested;
        };
        // The controller serves as both the start-up target and the device listener.
        apcontrol::ThreadPoolSingleton::getInstance().addJob(
            new apcontrol::APCStartupJob(controller, &controller, nullptr, prompt), true);

        // The message loop sleeps until something happens; a timer ends it.
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // Ends the loop on a signal, on a quit command, or once --seconds has passed. With
        // --seconds 2.5, that is the first tick after 2500 ms.
        LoopEnd end([&] {
            return stopRequested || controller.quit ||
                   (options.seconds > 0 && juce::Time::getMillisecondCounterHiRes() - started > options.seconds * 1000);
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        // The exit status is 1 only when the processor never connected, even if the run was
        // stopped early.
        status = controller.connected ? 0 : 1;
        // The switch timer is stopped before the controller goes away.
        controller.stopTimer();
        apcontrol::ThreadPoolSingleton::deleteInstance();
        // The controller stops listening before the control is torn down, because the controller
        // is destroyed at the end of this scope.
        if (auto* control = apcontrol::CAPC::getInstance())
            control->removeListener(&controller);
        // The statistics are read before getInstance(true) stops streaming.
        if (auto* control = apcontrol::CAPC::getInstance(); control != nullptr && options.stats)
            printStats(*control);
        apcontrol::CAPC::getInstance(true);  // stores "DspGain", stops streaming, disconnects
        // Providers come out only after the control is gone, and the log is closed last.
        tavro::hal::AudioSystem::shared().removeProviders();
        std::printf("tavro-headless: %s\n", status == 0 ? "done" : "could not connect to the driver");
        tavro::logging::closeLog();
    }
    return status;
}
