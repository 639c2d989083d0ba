// The end-to-end tests' display: a private Xvfb server (1440 x 900, the first
// free display number), and the X tools the tests drive the controller with:
// xdotool for finding windows, keys and clicks, ImageMagick's import for
// screenshots, and Xlib for what a window manager would send. Threading: the
// test's thread.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

/// Output of a shell command (its standard output only).
inline std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

/// A private X server; DISPLAY points at it while it runs.
class XvfbDisplay {
public:
    explicit XvfbDisplay(int width = 1440, int height = 900)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (fds[1] != 3) {
                dup2(fds[1], 3);
                close(fds[1]);
            }
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number it took once it accepts connections.
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
            if (poll(&readable, 1, 100) > 0) {
                char c;
                if (read(fds[0], &c, 1) != 1)
                    break;
                number += c;
            }
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos) {
            name_ = ":" + number.substr(0, number.find('\n'));
            setenv("DISPLAY", name_.c_str(), 1);
            // A window manager would have made the atoms of its close
            // request; programs look them up only if they exist.
            if (Display* display = XOpenDisplay(nullptr)) {
                XInternAtom(display, "WM_PROTOCOLS", False);
                XInternAtom(display, "WM_DELETE_WINDOW", False);
                XCloseDisplay(display);
            }
        }
    }
    ~XvfbDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("DISPLAY");
    }
    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

/// Where a window is and how big it is.
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

/// The X windows titled exactly `title` (visible ones only when asked).
inline std::vector<std::string> windowsTitled(const std::string& title, bool onlyVisible)
{
    std::istringstream ids(commandOutput(std::string("xdotool search ") + (onlyVisible ? "--onlyvisible " : "") +
                                         "--name '^" + title + "$' 2>/dev/null"));
    std::vector<std::string> result;
    for (std::string id; ids >> id;)
        result.push_back(id);
    return result;
}

inline WindowGeometry windowGeometry(const std::string& id)
{
    std::map<std::string, int> values;
    std::istringstream lines(commandOutput("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);)
        if (auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

/// A left click at (x, y) inside the window.
inline bool clickIn(const std::string& id, int x, int y)
{
    return std::system(("xdotool mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) +
                        " click 1").c_str()) == 0;
}

/// Gives the window the keyboard focus and presses `key` (an X key name).
inline bool pressKey(const std::string& id, const std::string& key)
{
    return std::system(("xdotool windowfocus --sync " + id + " key " + key).c_str()) == 0;
}

/// Asks the window to close, as a window manager's close button does (a
/// WM_DELETE_WINDOW message).
inline bool requestClose(const std::string& id)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(id);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

/// A PNG of the window's content.
inline bool screenshot(const std::string& id, const std::string& file)
{
    return std::system(("import -window " + id + " '" + file + "'").c_str()) == 0;
}

}  // namespace tavro::test
