// "Start with the desktop": the autostart entry appears in the user's
// autostart folder (the installed one, or one written for a program that is
// not installed, with its path quoted as the entry format wants), is seen as
// switched off where the desktop would ignore it, and goes away again.
#include "tavro/desktop/Autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace tavro::desktop;

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class Autostart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavro-autostart-XXXXXX";
        base = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        entry = base + "/config/autostart/tavro-apcontroller.desktop";
    }
    void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }
    std::string base, entry;
};

}  // namespace

TEST_F(Autostart, InstalledEntryIsCopiedAndRemoved)
{
    std::system(("mkdir -p '" + base + "/prefix/bin' '" + base + "/prefix/share/tavro/autostart'").c_str());
    const std::string installed = "[Desktop Entry]\nType=Application\nName=Tavro Audio Processor\nExec=" + base +
                                  "/prefix/bin/TavroAPController --hidden\n";
    std::ofstream(base + "/prefix/share/tavro/autostart/tavro-apcontroller.desktop") << installed;
    std::string error;
    EXPECT_FALSE(autostartEnabled());
    ASSERT_TRUE(setAutostartEnabled(true, base + "/prefix/bin/TavroAPController", error)) << error;
    EXPECT_EQ(readAll(entry), installed);
    EXPECT_TRUE(autostartEnabled());
    ASSERT_TRUE(setAutostartEnabled(false, base + "/prefix/bin/TavroAPController", error)) << error;
    EXPECT_FALSE(autostartEnabled());
    EXPECT_TRUE(setAutostartEnabled(false, base + "/prefix/bin/TavroAPController", error)) << "already off";
}

TEST_F(Autostart, ProgramOutsideAnInstallGetsAnEntryOfItsOwnWithItsPathQuoted)
{
    std::string error;
    ASSERT_TRUE(setAutostartEnabled(true, "/opt/my build/TavroAPController", error)) << error;
    const std::string written = readAll(entry);
    EXPECT_NE(written.find("\nExec=\"/opt/my build/TavroAPController\" --hidden\n"), std::string::npos) << written;
    EXPECT_TRUE(autostartEnabled());
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0)
        EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);

    // The desktop's own switch (Hidden=true) turns it off: the menu shows it unticked.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(autostartEnabled());
}

TEST_F(Autostart, FolderThatCannotBeMadeIsAnErrorAndNothingIsWritten)
{
    std::ofstream(base + "/config") << "a file where the folder should be";
    std::string error;
    EXPECT_FALSE(setAutostartEnabled(true, "/usr/bin/TavroAPController", error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_FALSE(autostartEnabled());
}
