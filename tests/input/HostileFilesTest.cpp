// Hostile files given to the programs that read a user's files, run as a user
// runs them: each gives its clear message and exit status within a bounded
// time and memory, and nothing crashes (the test suite also runs this under
// AddressSanitizer). The readers' own tables are in tests/dsp (the filter
// reader) and tests/settings (the settings file).
#include "tavro/test/EndToEnd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    int status = -1;        ///< exit status; -1 when killed or crashed
    std::string output;     ///< standard output and error
    double seconds = 0;
    long peakKilobytes = 0;  ///< largest resident set
};

/// Runs a program with a time-out, its output in `outputFile`.
ProgramRun runProgram(const std::vector<std::string>& arguments, const std::string& outputFile, int timeoutSeconds = 30)
{
    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = tavro::test::spawn(arguments, outputFile, tavro::test::ProgramInput::Null);
    int status = 0;
    rusage usage {};
    for (;;) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid)
            break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeoutSeconds)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    std::ifstream in(outputFile);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

std::string repeat(const std::string& text, int times)
{
    std::string result;
    result.reserve(text.size() * size_t(times));
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavro-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        runtime = dir + "/run";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS "' '" + dir + "/filters' >/dev/null").c_str()), 0);
        std::ifstream desk(dir + "/filters/Desk.xml");
        const std::string good((std::istreambuf_iterator<char>(desk)), {});
        ASSERT_FALSE(good.empty());
        auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
        };
        auto sparse = [&](const std::string& name, off_t bytes) {
            std::ofstream(dir + "/" + name).close();
            ASSERT_EQ(truncate((dir + "/" + name).c_str(), bytes), 0);
        };
        write("deep.xml", "<Tavro>" + repeat("<a>", 200000) + repeat("</a>", 200000) + "</Tavro>");
        write("truncated.xml", good.substr(0, good.size() / 2));
        write("gain.xml", replace(good, "GaindB=\"0\"", "GaindB=\"1e30\""));
        write("nan-delay.xml", replace(good, "Delayms=\"0\"", "Delayms=\"nan\""));
        sparse("huge.xml", (off_t {512} << 20) + 1);  // nothing on disk
        fs::create_directory(dir + "/directory");
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        write("deep.json", repeat("{\"a\":", 200000) + "1" + repeat("}", 200000));
        write("truncated.json", "{\"devices\": [{\"name\": \"Spea");
        sparse("huge.json", (off_t {16} << 20) + 1);
        // A good input for the renderer, 0.1 s of a 48 kHz mono float WAV;
        // the same with a NaN and with an infinity in it.
        std::vector<float> samples(4800, 0.25f);
        writeFloatWav("in.wav", samples);
        samples[100] = std::numeric_limits<float>::quiet_NaN();
        writeFloatWav("nan.wav", samples);
        samples[100] = -std::numeric_limits<float>::infinity();
        writeFloatWav("inf.wav", samples);
        // A FLAC file whose header claims 2^36 - 1 frames (it holds 4,800).
        ASSERT_EQ(std::system(("'" TAVRO_RENDER "' --filter '" + dir + "/filters/Desk.xml' --in '" + dir +
                               "/in.wav' --out '" + dir + "/claim.flac' >/dev/null")
                                  .c_str()),
                  0);
        std::fstream flac(dir + "/claim.flac", std::ios::in | std::ios::out | std::ios::binary);
        char info[8];  // STREAMINFO: rate (20 bits), channels (3), bits (5), frames (36)
        flac.seekg(18);
        flac.read(info, 8);
        info[3] = char(info[3] | 0x0F);
        std::fill(info + 4, info + 8, char(0xFF));
        flac.seekp(18);
        flac.write(info, 8);
    }
    void writeFloatWav(const std::string& name, const std::vector<float>& samples)
    {
        std::ofstream wav(dir + "/" + name, std::ios::binary);
        auto put32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
        auto put16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
        const auto bytes = uint32_t(samples.size() * 4);
        wav.write("RIFF", 4);
        put32(36 + bytes);
        wav.write("WAVEfmt ", 8);
        put32(16);
        put16(3);
        put16(1);
        put32(48000);
        put32(48000 * 4);
        put16(4);
        put16(32);
        wav.write("data", 4);
        put32(bytes);
        wav.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string replace(std::string text, const std::string& from, const std::string& to)
    {
        const auto at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }
    /// A path the table names: "/dev/zero", or a file of the test's folder.
    std::string path(const std::string& name) const
    {
        return name[0] == '/' || name.find('=') != std::string::npos ? name : dir + "/" + name;
    }

    std::string dir, runtime;
};

struct Case {
    /// "filterinfo", "render", "render-in", "render-gain", "import", "import-gain", "devctl", "daemon", "devices"
    const char* program;
    const char* file;  ///< the file given (the -gain programs: the option's value)
    int status;
    const char* says;  ///< part of the output
};

}  // namespace

TEST_F(HostileFiles, EachProgramSaysWhatIsWrongInBoundedTimeAndMemory)
{
    const Case cases[] = {
        // The filter reader, through the tools that use it.
        {"filterinfo", "deep.xml", 1, "result: 1 XmlSyntaxError"},
        {"filterinfo", "directory", 66, "directory is a directory, not a file"},
        {"filterinfo", "fifo", 66, "fifo is a pipe, not a regular file"},
        {"filterinfo", "/dev/zero", 66, "/dev/zero is a device, not a regular file"},
        {"filterinfo", "huge.xml", 66, "huge.xml is larger than 512 MiB"},
        {"filterinfo", "gain.xml", 12, "result: 12 Rejected"},
        {"filterinfo", "nan-delay.xml", 12, "result: 12 Rejected"},
        {"filterinfo", "truncated.xml", 1, "result: 1 XmlSyntaxError"},
        {"render", "deep.xml", 65, "XmlSyntaxError (1)"},
        {"render", "directory", 66, "directory is a directory, not a file"},
        {"render", "fifo", 66, "fifo is a pipe, not a regular file"},
        {"render", "/dev/zero", 66, "/dev/zero is a device, not a regular file"},
        {"render", "huge.xml", 66, "huge.xml is larger than 512 MiB"},
        {"render", "gain.xml", 65, "Rejected (12)"},
        {"render", "truncated.xml", 65, "XmlSyntaxError (1)"},
        // Audio files, through the tools that read them.
        {"render-in", "directory", 66, "directory is a directory, not a file"},
        {"render-in", "/dev/zero", 66, "/dev/zero is a device, not a regular file"},
        {"render-in", "nan.wav", 65, "nan.wav: sample 101 of channel 1 is not a finite number; nothing is written"},
        {"render-in", "inf.wav", 65, "sample 101 of channel 1 is not a finite number"},
        {"render-gain", "1=1e30", 64, "--channel-gain-db: a gain from -200 to +40 dB"},
        {"render-gain", "1=300", 64, "--channel-gain-db: a gain from -200 to +40 dB"},
        {"import-gain", "Left=1e30", 64, "--gain-db: a gain from -200 to +40 dB, not Left=1e30"},
        {"import", "claim.flac", 65, "its header claims 68719476735 frames of 1 channels; at most 268435456"},
        {"import", "nan.wav", 65, "sample 101 of channel 1 is not a finite number"},
        {"import", "/dev/zero", 66, "/dev/zero is a device, not a regular file"},
        {"devctl", "nan.wav", 65, "sample 101 of channel 1 is not a finite number"},
        {"devctl", "directory", 66, "directory is a directory, not a file"},
        {"devctl", "fifo", 66, "fifo is a pipe, not a regular file"},
        // The daemon's configuration.
        {"daemon", "directory", 1, "directory is a directory, not a file"},
        {"daemon", "fifo", 1, "is a pipe, not a regular file"},
        {"daemon", "/dev/zero", 1, "/dev/zero is a device, not a regular file"},
        {"daemon", "huge.json", 1, "is larger than 16 MiB"},
        {"daemon", "deep.json", 1, "\"IOClass\" must be"},
        {"daemon", "truncated.json", 1, "is not a JSON object"},
        {"daemon", "absent.json", 1, "absent.json does not exist"},
        // The simulated devices.
        {"devices", "directory", 66, "directory is a directory, not a file"},
        {"devices", "fifo", 66, "fifo is a pipe, not a regular file"},
        {"devices", "/dev/zero", 66, "/dev/zero is a device, not a regular file"},
        {"devices", "huge.json", 66, "huge.json is larger than 16 MiB"},
        {"devices", "deep.json", 65, "expected an object with a \"devices\" list"},
        {"devices", "truncated.json", 65, "is not valid JSON"},
    };
    for (const Case& c : cases) {
        const std::string program = c.program, file = path(c.file);
        SCOPED_TRACE(program + " " + c.file);
        std::vector<std::string> arguments;
        if (program == "filterinfo")
            arguments = {TAVRO_FILTERINFO, file};
        else if (program == "render")
            arguments = {TAVRO_RENDER, "--filter", file, "--in", dir + "/in.wav", "--out", dir + "/out.wav"};
        else if (program == "render-in")
            arguments = {TAVRO_RENDER, "--filter", dir + "/filters/Desk.xml", "--in", file, "--out", dir + "/out.wav"};
        else if (program == "render-gain")
            arguments = {TAVRO_RENDER,  "--filter", dir + "/filters/Desk.xml", "--in", dir + "/in.wav",
                         "--out", dir + "/out.wav", "--channel-gain-db", c.file};
        else if (program == "import")
            arguments = {TAVRO_IMPORT, "--out", dir + "/imported.xml", "--channel", "Left=" + file};
        else if (program == "import-gain")
            arguments = {TAVRO_IMPORT, "--out", dir + "/imported.xml", "--channel", "Left=" + dir + "/in.wav",
                         "--gain-db", c.file};
        else if (program == "devctl") {
#ifdef TAVRO_DEVCTL
            // The file is read before the daemon is asked for anything.
            arguments = {TAVRO_DEVCTL, "play", file};
#else
            continue;
#endif
        }
        else if (program == "daemon")
            arguments = {TAVRO_DAEMON, "--config", file, "--no-realtime"};
        else if (program == "devices") {
#ifdef TAVRO_DEVICES
            arguments = {TAVRO_DEVICES, "--audio-providers=simulated", "--simulated-devices=" + file};
#else
            continue;
#endif
        }
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const ProgramRun run = runProgram(arguments, dir + "/output.txt");
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_LT(run.seconds, 20.0);
        // Nothing of a refused file is read into memory (sanitizer builds
        // start larger, hence the generous bound).
        EXPECT_LT(run.peakKilobytes, 400 * 1024) << "kilobytes";
        // No output from a refused input, not even a partial one.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name.rfind("out.wav", 0) != 0 && name.rfind("imported.xml", 0) != 0) << name;
        }
    }
}

// A disk that fills while the output is written (a file-size limit stands in
// for it): the renderer fails with the write error, the file that was there
// keeps what it had, and nothing half-written is left beside it.
TEST_F(HostileFiles, AFullDiskLeavesTheOutputAsItWas)
{
    std::vector<float> samples(48000, 0.25f);  // 192 KB of output
    writeFloatWav("long.wav", samples);
    std::ofstream(dir + "/out.wav") << "what was there";
    const std::string command = "trap '' XFSZ; ulimit -f 64; exec '" TAVRO_RENDER "' --filter '" + dir +
                                "/filters/Desk.xml' --in '" + dir + "/long.wav' --out '" + dir + "/out.wav'";
    const ProgramRun run = runProgram({"/bin/bash", "-c", command}, dir + "/output.txt");
    EXPECT_EQ(run.status, 74) << run.output;
    EXPECT_NE(run.output.find("out.wav: cannot write"), std::string::npos) << run.output;
    std::ifstream kept(dir + "/out.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "what was there");
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}
