#pragma once
// TavroAPControllerApplication: the controller's application object. Once
// CBaseApp has made it the user's single instance, it starts up in this
// order: the log file, the settings file, the log level ("LogLevel", stored
// as "ERROR" on the first start), the audio providers, the look and feel,
// the main window (hidden with "/hidden" or "--hidden"), the tooltip window,
// and the window's stored position. It shuts down in the reverse sense: the
// window position is stored, the start-up job ends, the window goes, and the
// processor control is destroyed (which stores "DspGain" and stops the audio).
//
// Threading: message thread only.

#include "tavro/Startup.h"
#include "tavro/TavroLookAndFeel.h"
#include "tavro/app/BaseApp.h"
#include "tavro/app/MainAppWindow.h"

#include <log4cplus/appender.h>

#include <memory>

namespace tavroap {

class TavroAPControllerApplication : public CBaseApp {
public:
    TavroAPControllerApplication();
    ~TavroAPControllerApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    void systemRequestedQuit() override;
    void unhandledException(const std::exception* exception, const juce::String& sourceFile,
                            int lineNumber) override;

    void onStartup(const juce::String& commandLine) override;
    void onShutdown() override;
    void onAnotherInstance(const juce::String& commandLine) override;

    MainAppWindow* getMainWindow() const noexcept { return mainWindow_.get(); }

private:
    /// Moves the window to the stored "PosX", "PosY" (kept on a single display).
    void restoreWindowPosition();
    /// The audio providers from the command line, environment or settings.
    void installAudioProviders(const juce::String& commandLine);

    std::unique_ptr<juce::TooltipWindow> tooltipWindow_;
    std::unique_ptr<MainAppWindow> mainWindow_;
    TavroLookAndFeel lookAndFeel_;
    log4cplus::SharedAppenderPtr appender_;
    StartupState startup_;  // loggingReady, settingsConfigured
};

}  // namespace tavroap
