// Two users of one machine, each with a driver daemon and a controller
// (tavro-headless): both run at once on channels of their own and switch
// filters while audio plays; a second controller of the same user is refused
// and leaves the first one's names in place; names another user took cost
// the controller no processor time.
//
// Needs root: the second user is a throwaway user id (one without an account,
// so nothing on the machine changes), taken in the started programs.
#include "ApcSupport.h"

#include "tavro/test/EndToEnd.h"

#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

using namespace tavro::test;

namespace {

/// A user id without an account.
uid_t throwawayUid()
{
    for (uid_t uid = 61500 + uid_t(getpid() % 400);; ++uid)
        if (getpwuid(uid) == nullptr)
            return uid;
}

/// One user's side: the daemon's folder doubles as home, runtime and
/// configuration folder; the controller's files live in it.
struct Side {
    uid_t uid;
    std::string base;

    /// The controller's log, with the copies it rolled over to.
    std::string log() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(base + "/config/Tavro/Logs"))
            text += readFile(entry.path().string());
        return text;
    }
    std::string name(const char* kind) const { return "/dev/shm/" + std::string(kind) + "." + std::to_string(uid); }

    /// Filters, a settings file with the log at WARN, a recording output
    /// device and a 6-second sine (after 0.3 s of silence), owned by the user.
    void prepare() const
    {
        const std::string tavro = base + "/config/Tavro";
        std::system(("mkdir -p '" + tavro + "/Filters' && '" TAVRO_MAKE_FILTERS_PATH "' '" + tavro +
                     "/Filters' >/dev/null").c_str());
        std::ofstream(tavro + "/controller.settings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"LogLevel\" val=\"WARN\"/>\n"
               "  <VALUE name=\"setTapAsDefaultDevice\" val=\"0\"/>\n</PROPERTIES>\n";
        std::ofstream(base + "/devices.json")
            << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)"
            << playthroughtest::streamJson(48000, 2) << R"(], "capture": {"file": ")" << base
            << R"(/capture.wav", "seconds": 30}}]})";
        const uint32_t rate = 48000;
        std::vector<float> input(2 * rate * 3 / 10, 0.0f);
        for (uint32_t f = 0; f < 6 * rate; ++f) {
            const float value = 0.25f * std::sin(2.0f * float(M_PI) * 200.0f * float(f) / float(rate));
            input.push_back(value);
            input.push_back(value);
        }
        writeFloatWav(base + "/sine.wav", input, 2, rate);
        std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + base + "'").c_str());
    }

    /// Starts a program as this user, in this user's folders, its output in `outputFile`.
    pid_t spawn(const std::vector<std::string>& arguments, const std::string& outputFile) const
    {
        SpawnOptions options;
        options.input = ProgramInput::Null;
        options.runAs = uid;
        options.environment = {{"HOME", base}, {"XDG_RUNTIME_DIR", base}, {"XDG_CONFIG_HOME", base + "/config"},
                               {"XDG_DATA_HOME", base + "/data"}};
        return tavro::test::spawn(arguments, outputFile, options);
    }

    pid_t startController(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> arguments = {TAVRO_HEADLESS_PATH, "--audio-providers=virtual",
                                              "--simulated-devices=" + base + "/devices.json", "--device=Capture",
                                              "--filter=Living room", "--min-phase=0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return spawn(arguments, base + "/headless.txt");
    }
    bool waitUntilReady() const
    {
        return playthroughtest::waitUntil(
            [&] { return readFile(base + "/headless.txt").find("tavro-headless: ready") != std::string::npos; },
            30000);
    }
};

ino_t inodeOf(const std::string& path, uid_t* owner = nullptr)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return 0;
    if (owner)
        *owner = status.st_uid;
    return status.st_ino;
}

/// Processor time (user + system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoul(field);
        if (i == 15)
            system = std::stoul(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(TwoUsers, EachUsersControllerRunsOnChannelsOfItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user's controller (as a throwaway user id)";
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    DaemonProcess::Options options;
    options.runAs = throwawayUid();
    DaemonProcess theirDaemon(options);  // first: this process's environment ends up with ours
    ASSERT_TRUE(theirDaemon.ready);
    DaemonProcess ourDaemon;
    ASSERT_TRUE(ourDaemon.ready);
    const Side sides[2] = {{geteuid(), ourDaemon.base}, {options.runAs, theirDaemon.base}};
    const Side& theirs = sides[1];

    pid_t controllers[2];
    for (int s = 0; s < 2; ++s) {
        sides[s].prepare();
        controllers[s] = sides[s].startController({"--switch-filter=Desk", "--switch-after=5", "--seconds=60"});
    }
    for (const Side& side : sides)
        ASSERT_TRUE(side.waitUntilReady()) << readFile(side.base + "/headless.txt") << side.log();

    // Each user's channels 0 and 2 under names of its own.
    for (const Side& side : sides)
        for (const char* kind : {"_m_0", "_m_2", "sem._s_2"}) {
            uid_t owner = 0;
            EXPECT_NE(inodeOf(side.name(kind), &owner), 0u) << side.name(kind);
            EXPECT_EQ(owner, side.uid) << side.name(kind);
        }

    // A second controller of the same user: refused, and its end leaves the
    // first one's names alone.
    const ino_t before[3] = {inodeOf(theirs.name("_m_0")), inodeOf(theirs.name("_m_2")),
                             inodeOf(theirs.name("sem._s_2"))};
    const pid_t second = theirs.spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual", "--retries=0", "--seconds=1"},
                                      theirs.base + "/second.txt");
    EXPECT_GE(finish(second, 60), 0);
    EXPECT_NE(theirs.log().find("is in use by another process of this user"), std::string::npos)
        << readFile(theirs.base + "/second.txt") << theirs.log();
    EXPECT_EQ(inodeOf(theirs.name("_m_0")), before[0]);
    EXPECT_EQ(inodeOf(theirs.name("_m_2")), before[1]);
    EXPECT_EQ(inodeOf(theirs.name("sem._s_2")), before[2]);

    // Both play at once; each switches filters while its audio runs.
    pid_t players[2];
    for (int s = 0; s < 2; ++s)
        players[s] = sides[s].spawn({"aplay", "-q", "-D", "tavro", sides[s].base + "/sine.wav"},
                                    sides[s].base + "/aplay.txt");
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ(finish(players[s], 60), 0) << readFile(sides[s].base + "/aplay.txt");
    for (int s = 0; s < 2; ++s) {
        kill(controllers[s], SIGTERM);
        EXPECT_EQ(finish(controllers[s], 30), 0);
    }
    for (const Side& side : sides) {
        SCOPED_TRACE("user " + std::to_string(side.uid));
        const std::string said = readFile(side.base + "/headless.txt");
        const auto streaming = said.find("tavro-headless: streaming 48000 Hz");
        const auto switched = said.find("switched to filter 'Desk' (result 0)");
        ASSERT_NE(streaming, std::string::npos) << said;
        ASSERT_NE(switched, std::string::npos) << said;
        EXPECT_LT(streaming, switched) << "the switch came while audio ran" << said;
        // A switch whose records could not reach the render thread stops audio and says so.
        EXPECT_EQ(side.log().find("removeAllFilters"), std::string::npos) << side.log();
        uint32_t channels = 0;
        EXPECT_GT(readFloatWav(side.base + "/capture.wav", channels).size(), std::size_t(2 * 48000)) << "recorded";
        // The creator removed its names at its end.
        for (const char* kind : {"_m_0", "_m_2", "sem._s_2"})
            EXPECT_EQ(inodeOf(side.name(kind)), 0u) << side.name(kind);
    }
}

TEST(TwoUsers, NamesAnotherUserTookCostTheControllerNoProcessorTime)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user's controller (as a throwaway user id)";
    const uid_t victim = throwawayUid();
    const std::string suffix = "." + std::to_string(victim);
    struct Case {
        const char* name;
        std::vector<std::string> semaphores, rings;
        const char* warning;
    } cases[] = {
        {"the worker's semaphore", {"/_s_2" + suffix}, {}, "'/_s_2.* belongs to another user"},
        {"the rings of channels 0 and 2", {}, {"/_m_0" + suffix, "/_m_2" + suffix}, "'/_m_2.* belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken by root before the victim's controller starts, as any user could.
        for (const auto& name : c.semaphores) {
            sem_t* hostile = sem_open(name.c_str(), O_CREAT, 0600, 1000);
            ASSERT_NE(hostile, SEM_FAILED);
            sem_close(hostile);
        }
        for (const auto& name : c.rings) {
            const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 65536 + 8), 0);
            close(fd);
        }
        DaemonProcess::Options options;
        options.runAs = victim;
        DaemonProcess daemon(options);
        ASSERT_TRUE(daemon.ready);
        const Side side {victim, daemon.base};
        side.prepare();
        const pid_t controller = side.startController({"--seconds=60"});
        ASSERT_TRUE(side.waitUntilReady()) << readFile(side.base + "/headless.txt") << side.log();
        // Idle: nothing plays, so the controller's threads only wait.
        const double before = cpuSeconds(controller);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double used = cpuSeconds(controller) - before;
        EXPECT_LT(used, 0.25) << "seconds of processor time in 5 s";
        const std::string said = readFile(side.base + "/headless.txt");
        EXPECT_NE(said.find("filter 'Living room' (result 0)"), std::string::npos) << said;
        EXPECT_TRUE(juce::String(side.log()).matchesWildcard("*WARN : Event channel *" + juce::String(c.warning) + "*", false))
            << side.log();
        kill(controller, SIGTERM);
        EXPECT_EQ(finish(controller, 30), 0);
        for (const auto& name : c.semaphores)
            EXPECT_EQ(sem_unlink(name.c_str()), 0) << "still root's";
        for (const auto& name : c.rings)
            EXPECT_EQ(shm_unlink(name.c_str()), 0) << "still root's";
    }
}
