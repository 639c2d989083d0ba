#pragma once
// The feedback report behind the main window's Feedback button: technical data
// about the machine and the audio set-up (the details text), put into a
// pre-filled form page for the maker's help desk, written to a new temporary
// file "temp_<hex>.report.htm" and opened with the system's default handler
// (xdg-open). The controller sends nothing itself: the user completes the
// form in the browser and submits it there.
//
// Every value put into the page is escaped for HTML, and every character
// outside ASCII is written as a character reference, so the page is ASCII
// (hence UTF-8 and ISO-8859-1 alike) and shows exactly the texts it was
// given. The file is created exclusively with mode 0600: it holds the
// machine's device list.
//
// The help desk, the survey page and the maker's web site are deployment
// values: the settings keys below, with defaults chosen when the controller
// is built (CMake cache variables TAVRO_HELPDESK_ADDRESS,
// TAVRO_SURVEY_ADDRESS, TAVRO_WEBSITE_ADDRESS).
//
// Threading: message thread (gather asks the processor control, which its
// callers use from the message thread).

#include <juce_core/juce_core.h>

namespace apcontrol {
class CAPC;
}

namespace tavroap::feedback {

/// Settings keys of the deployment addresses (absolute http or https addresses).
inline constexpr const char* kHelpDeskAddressKey = "HelpDeskAddress";
inline constexpr const char* kSurveyAddressKey = "SurveyAddress";
inline constexpr const char* kWebSiteAddressKey = "WebSiteAddress";

/// Bases the page's fixed paths are appended to; each ends in "/".
struct Addresses {
    juce::String helpDesk;  ///< stylesheets, script, navigation link and form action ("index.php?pg=...")
    juce::String survey;    ///< the survey page ("en/survey/tavrokesta.aspx")
    juce::String webSite;   ///< the maker's web site (the page's last link)
};

/// The addresses the controller was built with.
Addresses defaultAddresses();
/// The addresses from the settings file; a key that is missing, or whose
/// value is not an absolute http or https address, gives the built-in default
/// (the latter logged at WARN).
Addresses addressesFromSettings();

/// What the report says about the machine.
struct SystemInfo {
    juce::String operatingSystem;  ///< the framework's name for it ("Linux")
    bool is64Bit = true;
    int cpuSpeedMHz = 0;
    juce::String cpuVendor;
    int memoryMegabytes = 0;
    /// The operating-system option of the form that names the running system
    /// (only Windows XP, Vista and 7 have one); empty for none.
    juce::String runningSystemOption;

    /// This machine, from JUCE's SystemStats.
    static SystemInfo current();
};

/// Everything the report is made of.
struct Inputs {
    juce::String currentDevice;  ///< the selected output device; empty for none
    juce::StringArray devices;   ///< the listed output devices, in the control's order
    SystemInfo system;
};

/// The current output device and the device list from the control (none
/// without a control), and this machine.
Inputs gather(apcontrol::CAPC* control);

/// The details text (plain text, line feeds), as the help desk reads it.
juce::String detailsText(const Inputs& inputs);
/// The form page (XHTML 1.0 Transitional) with every value escaped.
juce::String formPage(const Inputs& inputs, const Addresses& addresses);

/// The text escaped for HTML text and attribute values: & < > " ' as entity
/// or character references, characters outside ASCII as character
/// references, characters that XML does not allow as U+FFFD.
juce::String escapeForHtml(const juce::String& text);

/// Creates a new file "temp_<hex>.report.htm" in `folder` (the temporary
/// folder when none is given) exclusively, mode 0600, and writes the page as
/// UTF-8 without a byte-order mark. The hexadecimal numbers come from
/// `random` (the system's when none is given). Returns the file, or File()
/// when that failed (logged at ERROR).
juce::File writeReportFile(const juce::String& page, const juce::File& folder = {}, juce::Random* random = nullptr);

/// One click of the Feedback button.
struct Report {
    juce::String page;   ///< the form page (made also when writing failed)
    juce::File file;     ///< the written file; File() when writing failed
    bool opened = false; ///< the default handler was started on it
};

/// Gathers, builds and writes the report and opens it in the default
/// browser. Failures show nothing to the user; they are logged at ERROR.
Report createFeedbackReport(apcontrol::CAPC* control);

}  // namespace tavroap::feedback
