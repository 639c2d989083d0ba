// Sleep and wake: without a system bus the registration fails with one WARN
// line; on a private bus of the test, with a stand-in for logind, the sleep
// signal is logged and answered at once (the delay inhibitor is released) and
// the wake signal is logged.
#include "ApcSupport.h"

#include "tavro/SystemPowerHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <fstream>

using namespace apctest;

namespace {

/// A dbus-daemon of the test's own, with everything allowed.
class PrivateBus {
public:
    // Without a dbus-daemon on the PATH this returns early, leaving ready false, pid at -1 and
    // directory empty, so the test skips and the destructor has neither a process nor a folder to
    // clean up.
    PrivateBus()
    {
        if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0)
            return;
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/tavro-bus-XXXXXX";
        directory = mkdtemp(pattern);
        const std::string socket = directory + "/system_bus_socket";
        // The configuration makes this a system-type bus listening on a socket inside the
        // temporary folder, and its default policy allows every user to own any name and to send
        // and receive anything, so the fake logind can take its name.
        std::ofstream(directory + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        pid = fork();
        // In the child, stdout and stderr go to /dev/null so the daemon's output does not mix with
        // the test's; exit code 127 is reached only if exec failed.
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
                   ("--config-file=" + directory + "/bus.conf").c_str(), nullptr);
            _exit(127);
        }
        // The address is known before the socket exists; ready turns true only once the socket
        // file appears, after at most 5000 ms of waiting.
        address = "unix:path=" + socket;
        ready = waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 5000);
    }
    ~PrivateBus()
    {
        // SIGTERM followed by waitpid reaps the daemon before its folder, which holds the socket,
        // is removed.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!directory.empty())
            std::system(("rm -rf '" + directory + "'").c_str());
    }
    std::string directory, address;
    pid_t pid = -1;
    bool ready = false;
};

/// Stands in for systemd-logind: owns its name, hands out delay inhibitors
/// (pipes; the far end shows when the client let go) and emits PrepareForSleep.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address)
    {
        // The && chain stops at the first failing step, and ok stays false then, so no serving
        // thread starts; set_bus_client makes the connection register on the bus, which the name
        // request needs.
        ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
             sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      kVtable, this) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
        if (ok)
            thread = std::thread([this] { serve(); });
    }
    // serve checks quit only once per loop, after sd_bus_wait returns (up to 5 s), so destruction
    // can take that long; the thread is joined before the bus it uses is closed.
    ~FakeLogind()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
        if (held >= 0)
            close(held);
        sd_bus_flush_close_unref(bus);
    }
    // Only a flag is set here; the serving thread sends the signal on its next loop, so all bus
    // traffic stays on that one thread.
    void emit(bool sleeping) { (sleeping ? emitSleep : emitWake) = true; }

    bool ok = false;
    std::atomic<int> inhibitCalls{0};
    std::atomic<bool> released{false};

private:
    // Runs inside sd_bus_process on the serving thread; data is the this pointer passed with the
    // vtable.
    static int inhibit(sd_bus_message* message, void* data, sd_bus_error*)
    {
        auto* self = static_cast<FakeLogind*>(data);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
        // Only a sleep lock in delay mode is granted; any other request is answered with EINVAL.
        if (std::string(what) != "sleep" || std::string(mode) != "delay")
            return -EINVAL;
        int ends[2];
        if (pipe(ends) != 0)
            return -errno;
        // A new inhibitor replaces the previous one: the old read end is closed and released is
        // cleared, so released always refers to the latest lock.
        if (self->held >= 0)
            close(self->held);
        self->held = ends[0];
        self->released = false;
        ++self->inhibitCalls;
        const int result = sd_bus_reply_method_return(message, "h", ends[1]);
        // Closing this copy of the write end after the reply means the pipe shows end of file once
        // the client drops its descriptor.
        close(ends[1]);
        return result;
    }
    void serve()
    {
        while (!quit) {
            if (emitSleep.exchange(false))
                sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                   "b", 1);
            if (emitWake.exchange(false))
                sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                   "b", 0);
            // A zero-timeout poll; a read returning 0 bytes means no write end is open any more,
            // so the client has released the inhibitor.
            if (held >= 0) {
                pollfd p{held, POLLIN, 0};
                char byte;
                if (poll(&p, 1, 0) == 1 && read(held, &byte, 1) == 0)
                    released = true;
            }
            // Pending messages are handled first; only when none are left does the loop wait, so
            // flags and the pipe are rechecked after each bus event or after 5000 ms.
            if (sd_bus_process(bus, nullptr) > 0)
                continue;
            sd_bus_wait(bus, 5000);
        }
    }
    static const sd_bus_vtable kVtable[];

    sd_bus* bus = nullptr;
    std::thread thread;
    std::atomic<bool> quit{false}, emitSleep{false}, emitWake{false};
    int held = -1;
};

// Inhibit takes four strings and returns a file descriptor; SD_BUS_VTABLE_UNPRIVILEGED lets any
// caller use it; PrepareForSleep carries one boolean, true before sleep and false on wake.
const sd_bus_vtable FakeLogind::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

TEST(Power, WithoutASystemBusTheRegistrationFailsWithOneWarning)
{
    LevelLog log;
    {
        apcontrol::SystemPowerHandler handler(nullptr);
        handler.startThread();
        ASSERT_TRUE(log.waitFor("IORegisterForSystemPower failed!"));
    }
    EXPECT_EQ(log.count("IORegisterForSystemPower failed!"), 1u);
    EXPECT_EQ(log.countAtLevel(log4cplus::WARN_LOG_LEVEL), 1u);
}

TEST(Power, SleepIsLoggedAndAllowedAtOnceAndWakeIsLogged)
{
    PrivateBus bus;
    if (!bus.ready)
        GTEST_SKIP() << "no private dbus-daemon could be started (Debian package dbus)";
    const std::string previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Points the handler's system bus at the private daemon, overwriting any previous value.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    LevelLog log;
    {
        // The bus is up but nothing owns the logind name, so registration fails, which yields the
        // only failure line counted at the end.
        SCOPED_TRACE("a bus without logind");
        apcontrol::SystemPowerHandler handler(nullptr);
        handler.startThread();
        EXPECT_TRUE(log.waitFor("IORegisterForSystemPower failed!"));
    }
    {
        FakeLogind logind(bus.address);
        ASSERT_TRUE(logind.ok);
        apcontrol::SystemPowerHandler handler(nullptr);
        handler.startThread();
        // Waiting for the first Inhibit call ensures a delay lock exists before the sleep signal
        // is sent.
        ASSERT_TRUE(waitUntil([&] { return handler.isRegistered() && logind.inhibitCalls == 1; }));
        logind.emit(true);
        EXPECT_TRUE(log.waitFor("kIOMessageSystemWillSleep"));
        // serve sets released once the client has closed its end of the inhibitor pipe.
        EXPECT_TRUE(waitUntil([&] { return logind.released.load(); })) << "the inhibitor is let go at once";
        logind.emit(false);
        EXPECT_TRUE(log.waitFor("kIOMessageSystemHasPoweredOn"));
        // After waking, the handler takes a new inhibitor, which makes the second Inhibit call.
        EXPECT_TRUE(waitUntil([&] { return logind.inhibitCalls == 2; })) << "asked again before the next sleep";
    }
    EXPECT_EQ(log.count("IORegisterForSystemPower failed!"), 1u);
    // Restores the earlier address so later tests in the process see the original system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
}
