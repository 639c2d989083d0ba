// tavro-gauge: what a calibration program, a script or a user runs to drive
// the running controller of the same user through its calibration-tool link
// (event channel 6): reload a filter, switch filtering on or off, lock or
// unlock the device settings. Each command is one record written into the
// ring "/_m_6" as its producer, then "/_s_6" is signalled. The controller
// sends nothing back: success means that the command was delivered.
//
// Exit codes: 0 delivered, 64 a bad command or value, 66 FILE cannot be read,
// 69 no controller of this user offers the link, 75 the link's ring is full.
#include "events/EventChannel.h"
#include "events/Events.h"
#include "tavro/cli/Cli.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr int kChannel = event::transport::kExternal;

/// Writes one record of `bytes` bytes (identifier first) into the link's ring.
int send(const CLI::App& app, const void* record, uint32_t bytes)
{
    event::CEventChannel link(kChannel, event::CEventChannel::kProducer);
    // The ring opens only when it exists and belongs to this user.
    if (!link.open())
        return tavro::cli::Fail(app, EX_UNAVAILABLE,
            "no controller of this user offers the calibration-tool link (" + event::CEventChannel::ringName(kChannel)
                + " " + event::describe(link.problem())
                + "); is TavroAPController running with GaugeConnection on?");
    void* payload = link.ring().reserve(bytes);
    if (payload == nullptr)
        return tavro::cli::Fail(app, EX_TEMPFAIL,
            "the calibration-tool link is full (the controller has not read the commands before); "
            "the command was not sent");
    std::memcpy(payload, record, bytes);
    link.ring().commit(payload);
    link.semaphore().signal();
    return EX_OK;
}

template <typename T>
int sendSwitch(const CLI::App& app, const std::string& state)
{
    T record;
    static_assert(sizeof(record.m_eventId) == 4 && sizeof(T) <= 8);
    // The one byte at offset 4; the padding after it goes out as zeros.
    unsigned char bytes[sizeof(T)] = {};
    std::memcpy(bytes, &record.m_eventId, 4);
    bytes[4] = state == "on" ? 1 : 0;
    return send(app, bytes, uint32_t(sizeof(T)));
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Sends a command to the running Tavro controller of this user through its calibration-tool link.\n"
                 "The controller has no reply channel: exit status 0 means the command was delivered, not that it "
                 "was applied (a filter that does not load is reported in the controller's log).",
                 "tavro-gauge");
    tavro::cli::Configure(app);
    app.require_subcommand(1);
    app.footer("Exit status: 0 delivered, 64 bad usage, 66 FILE cannot be read, 69 no controller offers the link "
               "(not running, GaugeConnection off, or another user's), 75 the link is full.");

    CLI::App* reloadCommand = app.add_subcommand(
        "reload", "load FILE (a filter file; one in the calibration tool's folder $XDG_DATA_HOME/Tavro/Filters is "
                  "loaded under the same name from the controller's Filters folder) and switch filtering on");
    std::string file;
    reloadCommand->add_option("FILE", file, "the filter file")->required()->type_name("FILE");
    CLI::App* filteringCommand = app.add_subcommand("filtering", "switch filtering on or off");
    std::string filtering;
    filteringCommand->add_option("STATE", filtering, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App* lockCommand = app.add_subcommand("lock", "lock (on) or unlock (off) the controller's device settings");
    std::string lock;
    lockCommand->add_option("STATE", lock, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    if (auto status = tavro::cli::Parse(app, argc, argv))
        return *status;

    if (filteringCommand->parsed())
        return sendSwitch<tavroap::CSetFilteringStateEvent>(app, filtering);
    if (lockCommand->parsed())
        return sendSwitch<tavroap::CLockDeviceSettingsEvent>(app, lock);

    if (auto status = tavro::cli::CheckReadable(app, file))
        return *status;
    // The controller runs in another folder: it gets the absolute path.
    std::error_code error;
    const std::string path = std::filesystem::absolute(file, error).lexically_normal().string();
    if (error)
        return tavro::cli::Fail(app, EX_NOINPUT, "cannot read " + file + ": " + error.message());
    if (path.size() >= PATH_MAX)
        return tavro::cli::Fail(app, EX_USAGE, "the path of " + file + " is too long");
    std::string record(4 + path.size() + 1, '\0');
    const uint32_t id = tavroap::CReloadFilterEvent::id();
    std::memcpy(record.data(), &id, 4);
    std::memcpy(record.data() + 4, path.c_str(), path.size() + 1);
    return send(app, record.data(), uint32_t(record.size()));
}
