// Installed like a desktop program: `cmake --install` into a fresh prefix,
// then the installed daemon, the installed plugin through the installed ALSA
// snippet, and the installed tavro-headless play a file end to end; the
// installed files name the prefix; the desktop entries pass
// desktop-file-validate; the Debian package holds the same files for /usr and
// depends on the libraries the programs link.
#include "DaemonProcess.h"
#include "tavro/test/EndToEnd.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

using namespace tavro::test;

namespace {

// Installs the build once per suite into the prefix given at build time with cmake --install, then
// checks the installed tree: which files exist, that configuration files and desktop entries name
// that prefix, and that desktop-file-validate accepts the entries. A second test runs the
// installed tavro-headless against a simulated capture device, plays a tone through aplay using
// only the system ALSA configuration plus the installed snippet, and compares the capture with the
// input. A third builds the Debian package with cpack and reads its fields, control files and
// contents with dpkg-deb. Shell commands go through outputOf, which collects their output in a
// file in a given folder.
const std::string kPrefix = TAVRO_INSTALL_PREFIX;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs the command under sh -c with standard input from null and its output in folder/command.txt,
// which the next call in the same folder overwrites; the exit status goes through status when
// given.
std::string outputOf(const std::string& command, const std::string& folder, int timeoutSeconds = 120,
                     int* status = nullptr)
{
    const std::string file = folder + "/command.txt";
    const int result = run({"sh", "-c", command}, file, timeoutSeconds, ProgramInput::Null);
    if (status != nullptr)
        *status = result;
    return readFile(file);
}

/// Installs the build into kPrefix (once for all tests here).
class Installed : public ::testing::Test {
protected:
    // Runs once before the suite's first test; removing the prefix first keeps files from an
    // earlier install from passing the checks, and the install gets up to 300 s.
    static void SetUpTestSuite()
    {
        std::system(("rm -rf '" + kPrefix + "'").c_str());
        installStatus = 0;
        installOutput = outputOf("cmake --install '" TAVRO_BINARY_DIR "' --prefix '" + kPrefix + "' 2>&1", "/tmp", 300,
                                 &installStatus);
    }
    // Every test stops here with the install output if the install failed, rather than checking a
    // broken tree.
    void SetUp() override { ASSERT_EQ(installStatus, 0) << installOutput; }
    static int installStatus;
    static std::string installOutput;
};
int Installed::installStatus = 0;
std::string Installed::installOutput;

}  // namespace

TEST_F(Installed, FilesNameThePrefixAndTheDesktopEntriesAreValid)
{
    for (const char* path :
         {"/bin/TavroAudioProcessor", "/bin/tavro-headless", "/bin/tavro-devctl", "/bin/tavro-render",
          "/lib/alsa-lib/libasound_module_pcm_tavro.so", "/share/tavro/TavroAudioProcessor.json",
          "/share/pipewire/pipewire.conf.d/50-tavro.conf", "/share/pipewire/client.conf.d/50-tavro.conf",
          "/share/pipewire/pipewire-pulse.conf.d/50-tavro.conf", "/share/tavro/pulse/default.pa.d/50-tavro.pa",
          "/share/icons/hicolor/48x48/apps/tavro-apcontroller.png",
          "/share/icons/hicolor/256x256/apps/tavro-apcontroller.png"})
        EXPECT_TRUE(exists(kPrefix + path)) << path;
    // Only a package for /usr puts fragments outside the prefix.
    EXPECT_EQ(installOutput.find("/etc/pulse"), std::string::npos) << installOutput;

    // Each file must contain its text; the Exec texts end in a newline so no further argument
    // follows, except --hidden for the autostart entry.
    struct Named {
        const char* file;
        std::string names;
    };
    for (const Named& named :
         {Named{"/share/alsa/alsa.conf.d/50-tavro.conf", "lib \"" + kPrefix + "/lib/alsa-lib/libasound_module_pcm_tavro.so\""},
          Named{"/lib/systemd/user/tavro-audio-processor.service", "ExecStart=" + kPrefix + "/bin/TavroAudioProcessor"},
          Named{"/share/applications/tavro-apcontroller.desktop", "Exec=" + kPrefix + "/bin/TavroAPController\n"},
          Named{"/share/tavro/autostart/tavro-apcontroller.desktop",
                "Exec=" + kPrefix + "/bin/TavroAPController --hidden\n"}})
        EXPECT_NE(readFile(kPrefix + named.file).find(named.names), std::string::npos)
            << named.file << ":\n" << readFile(kPrefix + named.file);

    // The skip comes after the earlier expectations, so their results stand.
    if (!haveProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-utils is not installed";
    for (const char* entry :
         {"/share/applications/tavro-apcontroller.desktop", "/share/tavro/autostart/tavro-apcontroller.desktop"}) {
        int status = -1;
        const std::string said = outputOf("desktop-file-validate '" + kPrefix + entry + "' 2>&1", "/tmp", 30, &status);
        EXPECT_EQ(status, 0) << entry << ": " << said;
        // Empty output is required too, so warnings fail as well as errors.
        EXPECT_EQ(said, "") << entry;
    }
}

TEST_F(Installed, InstalledDaemonPluginAndHeadlessControllerPlayAFile)
{
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    DaemonProcess daemon;  // the installed daemon, with the installed configuration beside it
    ASSERT_TRUE(daemon.ready);
    const std::string capture = daemon.base + "/capture.wav";
    // A simulated capture device that writes capture.wav for 20 s and accepts float stereo from
    // 44100 to 96000 Hz.
    std::ofstream(daemon.base + "/devices.json")
        << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)"
        << R"({"format": {"sampleRate": 48000, "channels": 2, "bitsPerChannel": 32, "float": true}, )"
        << R"("availableFormats": [{"channels": 2, "bitsPerChannel": 32, "float": true, "sampleRate": 0, )"
        << R"("sampleRateMinimum": 44100, "sampleRateMaximum": 96000}]}], "capture": {"file": ")" << capture
        << R"(", "seconds": 20}}]})";
    const std::string report = daemon.base + "/headless.txt";
    // tavro-headless runs for at most 60 s with the virtual and simulated providers, its output
    // going to the report file.
    const pid_t headless =
        spawn({kPrefix + "/bin/tavro-headless", "--audio-providers=virtual,simulated",
               "--simulated-devices=" + daemon.base + "/devices.json", "--device=Capture", "--seconds=60"},
              report, ProgramInput::Null);
    bool ready = false;
    // Waits up to 400 × 50 ms, 20 s, for the ready line.
    for (int i = 0; i < 400 && !ready; ++i) {
        ready = readFile(report).find("tavro-headless: ready") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << readFile(report);

    // 0.3 s of silence, then 1 s of 300 Hz, played with only the system's
    // ALSA configuration and the installed snippet.
    const uint32_t rate = 48000;
    // 0.3 s of stereo silence is 2 × 48000 × 3 / 10 = 28800 samples; the tone's right channel is
    // the left one negated.
    std::vector<float> input(2 * rate * 3 / 10, 0.0f);
    for (uint32_t f = 0; f < rate; ++f) {
        const float value = float(0.5 * std::sin(2 * M_PI * 300.0 * f / rate));
        input.push_back(value);
        input.push_back(-value);
    }
    const std::string song = daemon.base + "/song.wav";
    writeFloatWav(song, input, 2, rate);
    int status = -1;
    // ALSA_CONFIG_PATH limits ALSA to the system configuration and the installed snippet, so the
    // device "tavro" must come from that snippet.
    const std::string said = outputOf("ALSA_CONFIG_PATH='/usr/share/alsa/alsa.conf:" + kPrefix +
                                          "/share/alsa/alsa.conf.d/50-tavro.conf' aplay -q -D tavro '" + song + "' 2>&1",
                                      daemon.base, 30, &status);
    EXPECT_EQ(status, 0) << said;
    // The daemon test ends headless with SIGTERM, and it must exit with status 0 within 30 s.
    kill(headless, SIGTERM);
    EXPECT_EQ(finish(headless, 30), 0) << readFile(report);

    // The capture is the input times the DSP gain (-8 dB, filtering off).
    uint32_t channels = 0;
    const auto captured = readFloatWav(capture, channels);
    ASSERT_EQ(channels, 2u);
    // The tone's first frame is zero in both channels, so the input starts at index 28802, the
    // left channel of the next frame; clearing the low bit of the capture index also starts it on
    // a frame's first channel.
    const std::size_t inStart = firstNonZero(input), capStart = firstNonZero(captured) & ~std::size_t(1);
    ASSERT_LT(capStart, captured.size()) << "nothing arrived";
    // -8 dB is a factor of about 0.398.
    const double gain = std::pow(10.0, -8.0 / 20.0);
    double worst = 0;
    std::size_t compared = 0;
    for (; inStart + compared < input.size() && capStart + compared < captured.size(); ++compared)
        worst = std::max(worst, std::abs(double(captured[capStart + compared]) - gain * input[inStart + compared]));
    // Every input sample from inStart on must have a captured counterpart, so nothing was cut off
    // at the end.
    EXPECT_EQ(compared, input.size() - inStart);
    EXPECT_LT(worst, 1e-6);
}

TEST(DebianPackage, HoldsTheProgramsForUsrAndDependsOnTheirLibraries)
{
    // Skips unless all three packaging tools are present.
    for (const char* program : {"cpack", "dpkg-deb", "dpkg-shlibdeps"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    char pattern[] = "/tmp/tavro-deb-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    int status = -1;
    // cpack builds the DEB in a fresh temporary folder, with up to 600 s.
    const std::string built = outputOf("cd '" + folder + "' && cpack -G DEB --config '" TAVRO_BINARY_DIR
                                       "/CPackConfig.cmake' -B '" + folder + "' 2>&1",
                                       folder, 600, &status);
    ASSERT_EQ(status, 0) << built;
    const std::string deb = outputOf("ls '" + folder + "'/*.deb", folder);
    ASSERT_NE(deb.find(".deb"), std::string::npos) << built;
    // The first line of the listing is taken as the package.
    const std::string package = deb.substr(0, deb.find('\n'));

    const std::string fields = outputOf("dpkg-deb -f '" + package + "'", folder);
    EXPECT_NE(fields.find("Package: tavro\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Section: sound\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("appears in PipeWire and PulseAudio as the output Tavro Audio Processor"),
              std::string::npos)
        << fields;
    // The PulseAudio fragment must be the package's only configuration file.
    EXPECT_EQ(outputOf("dpkg-deb --ctrl-tarfile '" + package + "' | tar -xO ./conffiles", folder),
              "/etc/pulse/default.pa.d/50-tavro.pa\n");
    const std::string depends = outputOf("dpkg-deb -f '" + package + "' Depends", folder);
    for (const char* library : {"libc6", "libstdc++6", "libasound2", "libpipewire-0.3-0", "liblog4cplus", "libsoxr0",
                                "libsystemd0"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    EXPECT_NE(outputOf("dpkg-deb -f '" + package + "' Recommends", folder).find("pipewire-pulse"), std::string::npos);

    // Each path must be followed by a newline so a longer path with the same start does not match.
    const std::string contents = outputOf("dpkg-deb -c '" + package + "'", folder);
    for (const char* path :
         {"./usr/bin/TavroAudioProcessor", "./usr/bin/tavro-headless", "./usr/bin/tavro-devctl",
          "./usr/lib/alsa-lib/libasound_module_pcm_tavro.so", "./usr/share/alsa/alsa.conf.d/50-tavro.conf",
          "./usr/lib/systemd/user/tavro-audio-processor.service", "./usr/share/applications/tavro-apcontroller.desktop",
          "./usr/share/tavro/autostart/tavro-apcontroller.desktop",
          "./usr/share/icons/hicolor/128x128/apps/tavro-apcontroller.png",
          "./usr/share/pipewire/pipewire.conf.d/50-tavro.conf", "./etc/pulse/default.pa.d/50-tavro.pa",
          "./usr/share/doc/tavro/README.md"})
        EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path << " in\n" << contents;
    // Neither test programs nor cpack's staging folder may end up in the package.
    EXPECT_EQ(contents.find("_tests"), std::string::npos) << "no test program in the package";
    EXPECT_EQ(contents.find("_CPack_Packages"), std::string::npos);

    // The packaged files name /usr, not the build's prefix.
    const std::string snippet = outputOf("dpkg-deb --fsys-tarfile '" + package +
                                             "' | tar -xO ./usr/share/alsa/alsa.conf.d/50-tavro.conf",
                                         folder);
    EXPECT_NE(snippet.find("lib \"/usr/lib/alsa-lib/libasound_module_pcm_tavro.so\""), std::string::npos) << snippet;
    const std::string unit = outputOf("dpkg-deb --fsys-tarfile '" + package +
                                          "' | tar -xO ./usr/lib/systemd/user/tavro-audio-processor.service",
                                      folder);
    EXPECT_NE(unit.find("ExecStart=/usr/bin/TavroAudioProcessor\n"), std::string::npos) << unit;
    std::system(("rm -rf '" + folder + "'").c_str());
}
