/*
 * Runs the controller as a JUCE application. onStartup brings up logging and settings, installs
 * the audio providers and sets the look and feel, then creates the main window and tooltip window
 * and moves the window to its saved spot. onShutdown saves the window position and tears things
 * down in dependency order: the start-up thread pool, then the window, then the control, then the
 * providers. The destructor runs after that. It drops the appender, the tooltip window and the
 * default look and feel, and closes the log when start-up opened it. A second launch reaches
 * onAnotherInstance, which shows and raises the existing window.
 */
#include "tavro/app/ControllerApplication.h"

#include "tavro/APC.h"
#include "tavro/APCStartupJob.h"
#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/Settings.h"
#include "tavro/app/AppInfo.h"
#include "tavro/app/WindowPosition.h"
#include "tavro/hal/Providers.h"

#include <cstdio>

namespace tavroap {

TavroAPControllerApplication::TavroAPControllerApplication() : CBaseApp(appinfo::kName, appinfo::kInstanceKey) {}

TavroAPControllerApplication::~TavroAPControllerApplication()
{
    // The appender handle taken in onStartup is released before the log it belongs to is closed
    // below.
    appender_ = nullptr;
    // The tooltip window draws with the look and feel: it goes first.
    tooltipWindow_.reset();
    // The default is reset before the member lookAndFeel_ is destroyed, so the default no longer
    // refers to it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    // startup_ is the record that startLoggingAndSettings filled in onStartup, and the log is
    // closed only when that record says logging came up.
    if (startup_.loggingReady)
        tavro::logging::closeLog();
}

const juce::String TavroAPControllerApplication::getApplicationName() { return appinfo::kName; }

const juce::String TavroAPControllerApplication::getApplicationVersion() { return appinfo::version(); }

void TavroAPControllerApplication::systemRequestedQuit() { quit(); }

void TavroAPControllerApplication::unhandledException(const std::exception* exception,
                                                      const juce::String& sourceFile, int lineNumber)
{
    // JUCE passes a null exception for anything not derived from std::exception, so only the
    // source location is logged then.
    if (exception != nullptr)
        TLOG_ERROR("Unhandled exception: " << exception->what() << " , " << sourceFile << " (" << lineNumber << ")");
    else
        TLOG_ERROR("Unhandled exception: " << sourceFile << " (" << lineNumber << ")");
}

// The command-line string is ignored. The arguments come from getCommandLineParameterArray, and
// resolveProviderSelection combines them with the saved AudioProviders and SimulatedDevices
// settings.
void TavroAPControllerApplication::installAudioProviders(const juce::String&)
{
    std::vector<std::string> arguments;
    for (const auto& argument : getCommandLineParameterArray())
        arguments.push_back(argument.toStdString());
    tavro::hal::ProviderSelection selection;
    std::string error;
    if (!tavro::hal::resolveProviderSelection(arguments, Settings::file().getValue("AudioProviders").toStdString(),
                                              Settings::file().getValue("SimulatedDevices").toStdString(), selection,
                                              error)) {
        // A bad selection is reported both to the log and to stderr. The selection is then
        // resolved again from empty inputs, and installProviders uses whatever that second call
        // leaves in selection.
        TLOG_ERROR("Audio providers: " << error << "; using the default ones");
        std::fprintf(stderr, "%s: %s; using the default audio providers\n", appinfo::kName, error.c_str());
        tavro::hal::resolveProviderSelection({}, {}, {}, selection, error);
    }
    tavro::hal::installProviders(tavro::hal::AudioSystem::shared(), selection);
}

void TavroAPControllerApplication::onStartup(const juce::String& commandLine)
{
    // 1-6: the log file, the settings file options, the log level.
    startLoggingAndSettings(startup_);
    // Looked up only once startLoggingAndSettings has run.
    appender_ = tavro::logging::rootLogger().getAppender(tavro::logging::kAppenderName);

    installAudioProviders(commandLine);

    // 7.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel_);
    // 8.
    mainWindow_ = std::make_unique<MainAppWindow>(commandline::startsHidden(commandLine));
    // 9.
    tooltipWindow_ = std::make_unique<juce::TooltipWindow>(nullptr, 700);
    // The tooltip colours are set on the look and feel that is now the default, which the tooltip
    // window draws with.
    lookAndFeel_.setColour(juce::TooltipWindow::backgroundColourId, tavro::palette::tooltipBackground);
    lookAndFeel_.setColour(juce::TooltipWindow::textColourId, tavro::palette::tooltipText);
    // 10.
    restoreWindowPosition();
}

void TavroAPControllerApplication::restoreWindowPosition()
{
    if (!mainWindow_)
        return;
    std::vector<juce::Rectangle<int>> workAreas;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        workAreas.push_back(display.userArea);
    // Each display's user area is passed, so restoredWindowPosition can judge the saved posX and
    // posY against the window's size. With no position returned, the window keeps the centred spot
    // its constructor gave it.
    const auto position = restoredWindowPosition(Settings::posX(), Settings::posY(),
                                                 {mainWindow_->getWidth(), mainWindow_->getHeight()}, workAreas);
    if (position)
        mainWindow_->setTopLeftPosition(*position);
}

void TavroAPControllerApplication::onShutdown()
{
    if (startup_.loggingReady)
        TLOG_INFO("Shutting down...");
    // The position is read while the window still exists; it is destroyed a few lines below.
    if (mainWindow_)
        Settings::setPosition(mainWindow_->getX(), mainWindow_->getY());
    // The start-up job posts to the window's content: it ends first.
    apcontrol::ThreadPoolSingleton::deleteInstance();
    mainWindow_.reset();
    apcontrol::CAPC::getInstance(true);
    // The providers go last, after the window and the control that use them.
    tavro::hal::AudioSystem::shared().removeProviders();
}

void TavroAPControllerApplication::onAnotherInstance(const juce::String&)
{
    if (!mainWindow_)
        return;
    // Shows a hidden window before bringing it to the front with focus.
    if (!mainWindow_->isVisible())
        mainWindow_->setVisible(true);
    mainWindow_->toFront(true);
}

}  // namespace tavroap
