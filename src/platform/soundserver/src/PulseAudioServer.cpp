// PulseAudio through pactl (Debian's pulseaudio-utils, which the server
// depends on). Only a server whose socket exists is asked, so pactl never
// starts one (autospawn).

#include "Backend.h"
#include "Program.h"
#include "SinkDefinition.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace tavro::soundserver {

namespace {

// A trailing newline yields no empty last line, because getline fails once the stream is
// exhausted.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Empty fields between adjacent separators are kept, but a trailing separator adds none; "a\t\tb"
// gives three fields, the middle one empty.
std::vector<std::string> splitFields(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, separator);)
        fields.push_back(field);
    return fields;
}

/// Whether a PulseAudio server (or PipeWire's) listens for this user.
bool serverSocketExists()
{
    // With PULSE_SERVER set, the address is given explicitly, so no socket is looked for and a
    // server is taken to exist.
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0')
        return true;
    std::string folder;
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != '\0')
        folder = runtime;
    else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        folder = std::string(xdg) + "/pulse";
    else
        return false;
    struct stat info {};
    // Example: with XDG_RUNTIME_DIR=/run/user/1000 and no PULSE_RUNTIME_PATH, the path checked is
    // /run/user/1000/pulse/native, and it must be a socket, not just any file.
    return stat((folder + "/native").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Error messages keep only pactl's first output line; text without a newline is returned whole.
std::string firstLine(const std::string& text)
{
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

class PulseAudioServer final : public Backend {
public:
    Server server() const override { return Server::PulseAudio; }
    // Every question here runs pactl, which tells the keeper to ask this backend less often.
    bool queriesAreCostly() const override { return true; }

    bool connect() override
    {
        // The socket test comes first so pactl is not run when nothing listens; pactl info then
        // confirms that the server actually answers.
        if (!serverSocketExists() || !programExists("pactl"))
            return false;
        std::string output;
        return runProgram({"pactl", "info"}, output) == 0;
    }

    bool hasSink() override
    {
        std::string output;
        if (runProgram({"pactl", "list", "short", "sinks"}, output) != 0)
            return false;
        for (const auto& line : splitLines(output)) {
            const auto fields = splitFields(line, '\t');
            // pactl list short sinks prints tab-separated lines whose second field is the sink
            // name; lines with fewer fields are skipped.
            if (fields.size() > 1 && fields[1] == definition::kName)
                return true;
        }
        return false;
    }

    bool addSink(std::string& error) override
    {
        // The module arguments come from the shared sink definition; the 5000 ms time-out gives
        // loading a module more room than the 3000 ms default.
        std::vector<std::string> arguments{"pactl", "load-module", "module-alsa-sink"};
        for (const char* argument : definition::kPulseArguments)
            arguments.emplace_back(argument);
        std::string output;
        if (runProgram(arguments, output, 5000) == 0)
            return true;
        error = "pactl load-module module-alsa-sink failed: " + firstLine(output);
        return false;
    }

    bool removeSink(std::string& error) override
    {
        std::string output;
        if (runProgram({"pactl", "list", "short", "modules"}, output) != 0) {
            error = "pactl list short modules failed: " + firstLine(output);
            return false;
        }
        // Only module-alsa-sink instances whose argument text, the third tab field, contains this
        // exact word are unloaded; the first field is the module index given to unload-module.
        const std::string ours = std::string("sink_name=") + definition::kName;
        // Every matching module is tried even after a failure, error keeps the last failure, and
        // finding no match counts as success.
        bool removed = true;
        for (const auto& line : splitLines(output)) {
            const auto fields = splitFields(line, '\t');
            if (fields.size() < 3 || fields[1] != "module-alsa-sink")
                continue;
            bool named = false;
            for (const auto& word : splitFields(fields[2], ' '))
                named = named || word == ours;
            if (!named)
                continue;
            std::string unloaded;
            if (runProgram({"pactl", "unload-module", fields[0]}, unloaded) != 0) {
                error = "pactl unload-module " + fields[0] + " failed: " + firstLine(unloaded);
                removed = false;
            }
        }
        return removed;
    }

    bool makeSinkDefault(std::string& error) override
    {
        std::string output;
        if (runProgram({"pactl", "set-default-sink", definition::kName}, output) == 0)
            return true;
        error = "pactl set-default-sink failed: " + firstLine(output);
        return false;
    }
};

}  // namespace

std::unique_ptr<Backend> makePulseAudioBackend() { return std::make_unique<PulseAudioServer>(); }

}  // namespace tavro::soundserver
