/*
 * Reads and writes the controller's XDG autostart entry. Disabling unlinks it. Enabling takes the
 * installed entry, found relative to the program's own folder, or else builds one whose Exec line
 * quotes the program path. It then creates the autostart folder chain and writes the entry to a
 * temporary file that is renamed into place. autostartEnabled treats a missing or empty file, or
 * an exact switch-off line, as disabled.
 */
#include "tavro/desktop/Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavro::desktop {

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream file(path);
    // A file that cannot be opened yields an empty string, which callers read as "no entry".
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool makeFolders(const std::string& path)
{
    // For an absolute path each prefix is made in turn: "/a/b" gives find('/', 2) = 2, so "/a",
    // then npos, so the whole "/a/b". Folders that already exist are accepted.
    for (std::size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

/// A desktop entry's Exec argument: quoted where the entry format asks for it.
std::string execArgument(const std::string& argument)
{
    // Arguments without reserved characters stay bare; the rest are wrapped in double quotes.
    if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";  // escaped for the quoting, then for the string value
        quoted += c;
    }
    return quoted + "\"";
}

std::string installedEntry(const std::string& program)
{
    const auto slash = program.rfind('/');
    if (slash == std::string::npos)
        return {};
    // Empty when the program path has no folder part or the installed entry cannot be read.
    return readAll(program.substr(0, slash) + "/../share/tavro/autostart/" + kAutostartEntryName);
}

}  // namespace

std::string autostartFolder()
{
    // Only an absolute XDG_CONFIG_HOME counts; with HOME unset as well the result is
    // "/.config/autostart".
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

bool autostartEnabled()
{
    const std::string entry = readAll(autostartFolder() + "/" + kAutostartEntryName);
    if (entry.empty())
        return false;
    std::istringstream lines(entry);
    // Lines must match exactly, so a trailing space or carriage return keeps the entry counted as
    // enabled.
    for (std::string line; std::getline(lines, line);)
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    return true;
}

bool setAutostartEnabled(bool enabled, const std::string& program, std::string& error)
{
    const std::string folder = autostartFolder();
    const std::string path = folder + "/" + kAutostartEntryName;
    if (!enabled) {
        // ENOENT means the entry is already absent, which counts as success.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string entry = installedEntry(program);
    if (entry.empty())
        entry = "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Tavro Audio Processor\n"
                "Comment=Starts the room correction with the desktop, its window hidden\nExec=" +
                execArgument(program) + " --hidden\nIcon=tavro-apcontroller\nTerminal=false\nNoDisplay=true\n"
                "X-GNOME-Autostart-enabled=true\n";
    if (!makeFolders(folder)) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Written beside and renamed, so a desktop never reads half an entry.
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << entry;
        file.close();
        // Testing after close also catches failures that only show when the buffer is flushed.
        if (!file) {
            error = "cannot write " + temporary;
            unlink(temporary.c_str());
            return false;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace tavro::desktop
