// tavro-gallery: the controller's user-interface components without the
// application. It opens one window per component, showing the component in
// each of its gallery states, or, with --snapshots=DIR, writes every state's
// picture to DIR/<state>.png and exits (no display needed).
//
// It works in a configuration folder of its own (a temporary one, removed
// when it exits), filled with example filter files, so it never touches the
// user's settings or filters.

#include "GalleryScenes.h"

#include "tavro/cli/Cli.h"

#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/TavroLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <log4cplus/nullappender.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

/// The command line, read before the toolkit starts (so that --help,
/// --version and a wrong option need no display).
struct Options
{
    // The --snapshots path, resolved against the working directory; an empty value means windows
    // are opened instead.
    std::string snapshots;
    // Compared with both a scene's name and its component, so one value picks a single state or
    // every state of a component; empty keeps every scene.
    std::string only;
    bool list = false;
};
// main fills this in before the application object exists, and initialise reads it once the
// toolkit is running.
Options options;

/// Every state of one component, one under the other, each under its name.
class SceneStack : public juce::Component
{
public:
    // Each scene adds a caption and then its component below it, so y grows by caption height plus
    // scene height plus gap. The width is the widest scene, but never less than 330, the caption's
    // width. Example: two 64 x 24 scenes give y = 10 + 20 + 24 + 10 + 20 + 24 + 10 = 118 and a
    // size of 350 x 118.
    explicit SceneStack(const std::vector<tavro::gallery::Scene>& shown)
    {
        int y = kGap;
        int width = 0;
        for (const auto& scene : shown)
        {
            auto caption = std::make_unique<juce::Label>(scene.name, scene.name);
            caption->setColour(juce::Label::textColourId, tavro::palette::caption);
            caption->setBounds(kGap, y, 330, kCaptionHeight);
            addAndMakeVisible(*caption);
            y += kCaptionHeight;
            auto component = scene.make();
            component->setBounds(kGap, y, scene.width, scene.height);
            addAndMakeVisible(*component);
            y += scene.height + kGap;
            width = juce::jmax(width, scene.width, 330);
            // The stack owns its labels and components through these vectors, since
            // addAndMakeVisible only adds them as children.
            captions.push_back(std::move(caption));
            components.push_back(std::move(component));
        }
        setSize(width + 2 * kGap, y);
    }

private:
    static constexpr int kGap = 10;
    static constexpr int kCaptionHeight = 20;
    std::vector<std::unique_ptr<juce::Label>> captions;
    std::vector<std::unique_ptr<juce::Component>> components;
};

class GalleryWindow : public juce::DocumentWindow
{
public:
    GalleryWindow(const juce::String& title, std::unique_ptr<juce::Component> content, juce::Point<int> topLeft)
        : DocumentWindow(title, tavro::palette::windowBackground, DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar(true);
        // The window takes the content and deletes it itself; the unique_ptr gives it up first so
        // it is never deleted twice.
        setContentOwned(content.release(), true);
        setTopLeftPosition(topLeft);
        setVisible(true);
    }
    // Closing any one window quits the whole gallery; shutdown then destroys all of the windows.
    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class GalleryApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Tavro component gallery"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        const juce::String snapshotFolder = juce::String::fromUTF8(options.snapshots.c_str());
        const juce::String only = juce::String::fromUTF8(options.only.c_str());
        // This must come before prepareSampleFolder and before any scene is built, so that every
        // settings or Filters lookup resolves inside the temporary folder.
        useOwnConfigurationFolder();
        tavro::logging::rootLogger().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        // Set before any component is made, so every scene picks up this look; shutdown resets it
        // before the member it points to is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        tavro::gallery::prepareSampleFolder();

        // Scenes are moved out of the temporary vector that scenes() returns, keeping only those
        // that match --only.
        std::vector<tavro::gallery::Scene> chosen;
        for (auto& scene : tavro::gallery::scenes())
            if (only.isEmpty() || scene.name == only || scene.component == only)
                chosen.push_back(std::move(scene));
        if (chosen.empty())
        {
            std::fprintf(stderr, "tavro-gallery: --only: no state or component called %s\n", options.only.c_str());
            setApplicationReturnValue(EX_USAGE);
            quit();
            return;
        }

        // --list wins over --snapshots. It prints one line per chosen scene, for example
        // "OnOffButtonComponent switch_on 64x24".
        if (options.list)
        {
            for (const auto& scene : chosen)
                std::printf("%s %s %dx%d\n", scene.component.toRawUTF8(), scene.name.toRawUTF8(), scene.width,
                            scene.height);
            quit();
            return;
        }
        if (snapshotFolder.isNotEmpty())
        {
            // The exit status is 0 when every picture was written and 1 when any one failed.
            setApplicationReturnValue(writeSnapshots(chosen, juce::File::getCurrentWorkingDirectory()
                                                                 .getChildFile(snapshotFolder))
                                          ? 0
                                          : 1);
            quit();
            return;
        }
        // Only this branch leaves the application running; every other branch has already called
        // quit.
        openWindows(chosen);
    }

    void shutdown() override
    {
        // The windows go first, while the look-and-feel they use still exists. Then the default
        // look is reset, and the temporary folder is removed last.
        windows.clear();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        if (configurationFolder.isDirectory())
            configurationFolder.deleteRecursively();
    }

private:
    // A temporary configuration (and data) folder for this run.
    void useOwnConfigurationFolder()
    {
        // getNonexistentChildFile picks a name not yet taken, so several gallery runs at once
        // (moreThanOneInstanceAllowed) each get their own folder.
        configurationFolder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getNonexistentChildFile("tavro-gallery", "", false);
        configurationFolder.createDirectory();
        // Pointing both XDG variables at subfolders keeps every lookup that follows them inside
        // the temporary folder.
        setenv("XDG_CONFIG_HOME", configurationFolder.getChildFile("config").getFullPathName().toRawUTF8(), 1);
        setenv("XDG_DATA_HOME", configurationFolder.getChildFile("data").getFullPathName().toRawUTF8(), 1);
    }

    static bool writeSnapshots(const std::vector<tavro::gallery::Scene>& chosen, const juce::File& folder)
    {
        // createDirectory also succeeds when the folder already exists, so only a real failure
        // stops the run here.
        if (!folder.createDirectory())
        {
            std::fprintf(stderr, "tavro-gallery: cannot create %s\n", folder.getFullPathName().toRawUTF8());
            return false;
        }
        bool written = true;
        for (const auto& scene : chosen)
        {
            const auto file = folder.getChildFile(scene.name + ".png");
            // The old file is deleted first because juce::FileOutputStream appends to a file that
            // already exists.
            file.deleteFile();
            juce::FileOutputStream stream(file);
            juce::PNGImageFormat png;
            // A scene that fails is reported and the loop goes on to the rest; written stays false
            // from then on.
            if (!stream.openedOk() || !png.writeImageToStream(tavro::gallery::renderScene(scene), stream))
            {
                std::fprintf(stderr, "tavro-gallery: cannot write %s\n", file.getFullPathName().toRawUTF8());
                written = false;
                continue;
            }
            std::printf("%s\n", file.getFullPathName().toRawUTF8());
        }
        return written;
    }

    void openWindows(const std::vector<tavro::gallery::Scene>& chosen)
    {
        // The map groups scenes by component but sorts its keys, so order keeps the components in
        // the order they first appear, which is the order of scenes().
        std::map<juce::String, std::vector<tavro::gallery::Scene>> byComponent;
        juce::StringArray order;
        for (const auto& scene : chosen)
        {
            order.addIfNotAlreadyThere(scene.component);
            byComponent[scene.component].push_back(scene);
        }
        // Side by side from the top left, in rows as wide as the display.
        const auto display = juce::Desktop::getInstance().getDisplays().getTotalBounds(true);
        juce::Point<int> next(kWindowGap, kWindowGap);
        int rowHeight = 0;
        for (const auto& component : order)
        {
            auto content = std::make_unique<SceneStack>(byComponent[component]);
            // A window moves to a new row when it would pass the display's right edge, unless it
            // is the first in its row, so a window wider than the display still gets a row of its
            // own. Example: with the right edge at 1920, x at 1800 and a width of 350, the next
            // row starts at x = 20.
            if (next.x > kWindowGap && next.x + content->getWidth() > display.getRight())
            {
                next = { kWindowGap, next.y + rowHeight + kWindowGap };
                rowHeight = 0;
            }
            const int width = content->getWidth();
            // rowHeight tracks the tallest window in the current row, which sets where the next
            // row starts.
            rowHeight = juce::jmax(rowHeight, content->getHeight());
            windows.push_back(std::make_unique<GalleryWindow>(component, std::move(content), next));
            next.x += width + kWindowGap;
        }
    }

    static constexpr int kWindowGap = 20;
    TavroLookAndFeel lookAndFeel;
    juce::File configurationFolder;
    std::vector<std::unique_ptr<GalleryWindow>> windows;
};

}  // namespace

JUCE_CREATE_APPLICATION_DEFINE(GalleryApplication)

int main(int argc, char* argv[])
{
    CLI::App app("Opens a window per user-interface component of the controller, showing its states.",
                 "tavro-gallery");
    tavro::cli::Configure(app);
    app.add_option("--snapshots", options.snapshots, "write each state's picture to DIR/<state>.png and exit")
        ->type_name("DIR");
    app.add_option("--only", options.only, "only the states (or the component) of that name");
    app.add_flag("--list", options.list, "print the components and their states and exit");
    if (const auto status = tavro::cli::Parse(app, argc, argv))
        return *status;
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
