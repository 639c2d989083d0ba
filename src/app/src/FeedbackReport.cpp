/*
 * Builds a feedback form as an HTML page and opens it in the default browser. createFeedbackReport
 * gathers the current device, the device list and system facts. It reads the three web addresses
 * from the settings, falling back to the build-time defaults. It then fills the embedded
 * template's {{name}} markers with escaped values and option lists. The page is written to a new
 * file with a random name, by default in the temporary folder, and launched. The returned Report
 * keeps the page even when writing or launching fails; an empty file or opened set to false tells
 * which step failed.
 */
#include "tavro/app/FeedbackReport.h"

#include "FeedbackTemplateData.h"
#include "tavro/APC.h"
#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/app/AppInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#ifndef TAVRO_HELPDESK_ADDRESS
#error "TAVRO_HELPDESK_ADDRESS comes from the build (CMake cache)"
#endif

namespace tavroap::feedback {

namespace {

// The product value put into the form's product field.
constexpr const char* kProductIdentifier = "TavroProcessor";

/// The operating-system options of the form, in its order.
constexpr const char* kOperatingSystemOptions[] = {
    "Mac OS X 10.4.x Tiger", "Mac OS X 10.5.x Leopard", "Mac OS X 10.6.x Snow Leopard", "Mac OS X 10.7.x Lion",
    "Windows 7",             "Windows Vista",           "Windows XP"};

// The template is compiled in as UTF-8 bytes with an explicit size, so it needs no terminating
// NUL.
juce::String templateText()
{
    return juce::String::fromUTF8(FeedbackTemplateData::FeedbackReport_htm,
                                  FeedbackTemplateData::FeedbackReport_htmSize);
}

/// The address as a base for the page's paths: it ends in "/".
juce::String asBase(juce::String address)
{
    address = address.trim();
    return address.endsWithChar('/') ? address : address + "/";
}

bool isWebAddress(const juce::String& address)
{
    // All three must hold: an http or https scheme (any case), a non-empty domain as juce::URL
    // parses it, and no space, tab or line break anywhere.
    return (address.startsWithIgnoreCase("http://") || address.startsWithIgnoreCase("https://")) &&
           juce::URL(address).getDomain().isNotEmpty() && !address.containsAnyOf(" \t\r\n");
}

juce::String addressSetting(const char* key, const juce::String& fallback)
{
    auto& file = Settings::file();
    // A missing key is not an error; the fallback is used without a warning.
    if (!file.containsKey(key))
        return fallback;
    const juce::String value = file.getValue(key).trim();
    // A valid setting gets the same trailing "/" as the defaults.
    if (isWebAddress(value))
        return asBase(value);
    // A present but unusable value is logged and replaced by the fallback, so the page always gets
    // some address.
    TLOG_WARN("Setting " << key << " = '" << value.toStdString()
                         << "' is not an http or https address; the report uses " << fallback.toStdString());
    return fallback;
}

bool allowedInXml(juce::juce_wchar c)
{
    // These are the character ranges XML 1.0 allows. Other control characters, the surrogate range
    // 0xD800–0xDFFF, and 0xFFFE and 0xFFFF are excluded.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

juce::String option(const juce::String& value, bool selected)
{
    // The value is escaped once and used both as the attribute and as the visible text.
    const auto escaped = escapeForHtml(value);
    return "<option value=\"" + escaped + "\"" + (selected ? " selected=\"selected\"" : "") + ">" + escaped +
           "</option>\n";
}

juce::String operatingSystemOptions(const SystemInfo& system)
{
    // A blank first option comes before the named ones; a browser shows the first option when none
    // carries the selected attribute.
    juce::String options = option({}, false);
    // An option is selected only when runningSystemOption equals its text exactly.
    // SystemInfo::current sets that field only for the three Windows types, so other systems get
    // no selected name.
    for (const char* name : kOperatingSystemOptions)
        options << option(name, system.runningSystemOption == name);
    return options;
}

juce::String bitWidthOptions(const SystemInfo& system)
{
    // Exactly one of "32" and "64" is marked selected, after the blank option.
    return option({}, false) + option("32", !system.is64Bit) + option("64", system.is64Bit);
}

/// Replaces every "{{name}}" of the template by its value in one pass, so that
/// a value holding such a marker stays as it is.
juce::String fill(const juce::String& text, const std::map<juce::String, juce::String>& values)
{
    juce::String result;
    // The 4096 spare bytes are headroom for the inserted values.
    result.preallocateBytes(text.getNumBytesAsUTF8() + 4096);
    int position = 0;
    for (;;) {
        const int open = text.indexOf(position, "{{");
        // A closing "}}" is searched for only after an opening "{{". An unmatched "{{" ends the
        // loop, and the rest of the text is copied as it is.
        const int close = open < 0 ? -1 : text.indexOf(open + 2, "}}");
        if (close < 0)
            break;
        // For "a{{x}}b" with x mapped to "1", the key is "x", "a" is copied, then "1", and
        // position moves past the "}}" to "b".
        const auto found = values.find(text.substring(open + 2, close));
        // The text before the marker is always copied, whether or not the key is known.
        result << text.substring(position, open);
        if (found != values.end())
            result << found->second;
        else
            jassertfalse;  // a marker the template should not have
        // An unknown marker is dropped from the output; only debug builds stop on it.
        position = close + 2;
    }
    // The tail after the last marker, which is "b" in the example above.
    result << text.substring(position);
    return result;
}

// Turns an errno value into the C library's message text.
juce::String errorText(int error) { return juce::String(std::strerror(error)); }

/// Writes all of it; false with errno set when that failed.
bool writeAll(int fd, const char* bytes, std::size_t size)
{
    // write may store fewer bytes than asked. The loop advances by what was written, retries on
    // EINTR, and stops at the first other error.
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

}  // namespace

Addresses defaultAddresses()
{
    // The three build-time addresses are normalised like the settings, so each ends in "/".
    return {asBase(TAVRO_HELPDESK_ADDRESS), asBase(TAVRO_SURVEY_ADDRESS), asBase(TAVRO_WEBSITE_ADDRESS)};
}

Addresses addressesFromSettings()
{
    const Addresses defaults = defaultAddresses();
    // Each address is checked on its own, so one bad setting does not affect the other two.
    return {addressSetting(kHelpDeskAddressKey, defaults.helpDesk), addressSetting(kSurveyAddressKey, defaults.survey),
            addressSetting(kWebSiteAddressKey, defaults.webSite)};
}

SystemInfo SystemInfo::current()
{
    using Stats = juce::SystemStats;
    SystemInfo info;
    info.operatingSystem = Stats::getOperatingSystemName();
    info.is64Bit = Stats::isOperatingSystem64Bit();
    info.cpuSpeedMHz = Stats::getCpuSpeedInMegahertz();
    info.cpuVendor = Stats::getCpuVendor();
    info.memoryMegabytes = Stats::getMemorySizeInMegabytes();
    // Only the three Windows types set runningSystemOption. On any other system it stays as the
    // SystemInfo default.
    switch (Stats::getOperatingSystemType()) {
    case Stats::WinXP:
        info.runningSystemOption = "Windows XP";
        break;
    case Stats::WinVista:
        info.runningSystemOption = "Windows Vista";
        break;
    case Stats::Windows7:
        info.runningSystemOption = "Windows 7";
        break;
    default:
        break;
    }
    return info;
}

Inputs gather(apcontrol::CAPC* control)
{
    Inputs inputs;
    if (control != nullptr) {
        // Without a control, the device fields stay empty and only the system facts are gathered.
        inputs.currentDevice = juce::String::fromUTF8(control->getCurrentDeviceName().c_str());
        std::string name;
        // getDeviceName is called with rising indices until it returns false, so the list ends at
        // the first index it rejects.
        for (std::size_t i = 0; control->getDeviceName(i, name); ++i)
            inputs.devices.add(juce::String::fromUTF8(name.c_str()));
    }
    inputs.system = SystemInfo::current();
    return inputs;
}

juce::String detailsText(const Inputs& inputs)
{
    using namespace tavroap::appinfo;
    juce::String text = "Please describe the bug:\n\n\n\n----------- Gathered technical data -----------\n";
    // The version is written as four dot-separated parts.
    text << "Software Version: " << kMajor << "." << kMinor << "." << kRevision << "." << kBuild;
    text << "\nSelected Output Device: " << inputs.currentDevice;
    // This line appears only when some device is selected.
    if (inputs.currentDevice.isNotEmpty())
        text << "\nSelected device is ASIO device: 0";
    text << "\nPresent output devices: ";
    // Each present device goes on a line of its own.
    for (const auto& device : inputs.devices)
        text << "\n" << device;
    text << "\n";
    text << "\nOperatingSystem: " << inputs.system.operatingSystem << (inputs.system.is64Bit ? " 64 bit" : " 32 bit");
    text << "\nCPU Speed: " << inputs.system.cpuSpeedMHz;
    text << "\nCPU Vendor: " << inputs.system.cpuVendor;
    text << "\nMemory Size: " << inputs.system.memoryMegabytes;
    return text;
}

juce::String formPage(const Inputs& inputs, const Addresses& addresses)
{
    // Every plain value is escaped here. The two option lists are not escaped again, because
    // option() has already escaped each of their texts.
    return fill(templateText(), {
                                    {"product", escapeForHtml(kProductIdentifier)},
                                    {"device", escapeForHtml(inputs.currentDevice)},
                                    {"operatingSystems", operatingSystemOptions(inputs.system)},
                                    {"bitWidths", bitWidthOptions(inputs.system)},
                                    {"details", escapeForHtml(detailsText(inputs))},
                                    {"helpDesk", escapeForHtml(addresses.helpDesk)},
                                    {"survey", escapeForHtml(addresses.survey)},
                                    {"webSite", escapeForHtml(addresses.webSite)},
                                    {"webSiteDomain", escapeForHtml(juce::URL(addresses.webSite).getDomain())},
                                });
}

juce::String escapeForHtml(const juce::String& text)
{
    juce::String escaped;
    // A small headroom, since most characters are copied one to one.
    escaped.preallocateBytes(text.getNumBytesAsUTF8() + 16);
    // Reads whole code points, so a character outside the 16-bit range is one value c rather than
    // two halves.
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const juce::juce_wchar c = p.getAndAdvance();
        switch (c) {
        case '&':
            escaped << "&amp;";
            break;
        case '<':
            escaped << "&lt;";
            break;
        case '>':
            escaped << "&gt;";
            break;
        case '"':
            escaped << "&quot;";
            break;
        case '\'':
            escaped << "&#39;";
            break;
        default:
            // Characters XML cannot carry become the replacement character, so 0x01 gives
            // "&#65533;".
            if (!allowedInXml(c))
                escaped << "&#65533;";
            else if (c > 0x7E)
                escaped << "&#" << juce::String(int(c)) << ";";
            else
                escaped << juce::String::charToString(c);
            break;
        }
    }
    return escaped;
}

juce::File writeReportFile(const juce::String& page, const juce::File& folder, juce::Random* random)
{
    // A caller may pass its own generator to get predictable names; otherwise the system generator
    // is used.
    juce::Random& numbers = random != nullptr ? *random : juce::Random::getSystemRandom();
    // A default-constructed folder means the system temporary directory.
    const juce::File directory =
        folder == juce::File() ? juce::File::getSpecialLocation(juce::File::tempDirectory) : folder;
    const char* bytes = page.toRawUTF8();
    const std::size_t size = page.getNumBytesAsUTF8();
    // A new random name while one exists; O_EXCL with O_NOFOLLOW never opens a
    // file or link that someone placed there.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The name is "temp_", the hex of a random int, then the double extension ".report.htm".
        const juce::File file =
            directory.getChildFile("temp_" + juce::String::toHexString(numbers.nextInt())).withFileExtension("report.htm");
        // O_EXCL fails on any existing name, O_NOFOLLOW refuses a final symbolic link, and 0600
        // leaves the file readable by its owner only.
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            // A taken name only costs one attempt out of 64; every other open error ends the call.
            if (errno == EEXIST)
                continue;
            TLOG_ERROR("Feedback report: cannot create " << file.getFullPathName().toStdString() << ": "
                                                          << errorText(errno).toStdString());
            return {};
        }
        // The page's UTF-8 bytes, without a terminating NUL.
        const bool written = writeAll(fd, bytes, size);
        // errno is saved before close can overwrite it.
        const int writeError = errno;
        const bool closed = ::close(fd) == 0;
        // The file counts only when every byte was written and the close succeeded.
        if (written && closed)
            return file;
        // The reported error is the write error, or the close error when writing succeeded. The
        // partly written file is then removed.
        TLOG_ERROR("Feedback report: cannot write " << file.getFullPathName().toStdString() << ": "
                                                     << errorText(written ? errno : writeError).toStdString());
        ::unlink(file.getFullPathName().toRawUTF8());
        return {};
    }
    // Reached only when all 64 random names were already taken.
    TLOG_ERROR("Feedback report: no free file name in " << directory.getFullPathName().toStdString());
    return {};
}

Report createFeedbackReport(apcontrol::CAPC* control)
{
    Report report;
    // The page is built before anything touches the disk, so it is kept even when no file can be
    // written.
    report.page = formPage(gather(control), addressesFromSettings());
    report.file = writeReportFile(report.page);
    // An empty file means writeReportFile failed and has already logged why; the browser is not
    // tried.
    if (report.file == juce::File())
        return report;
    // opened records whether the browser could be started; a failure is logged as well.
    report.opened = juce::URL(report.file).launchInDefaultBrowser();
    if (!report.opened)
        TLOG_ERROR("Feedback report: cannot open " << report.file.getFullPathName().toStdString()
                                                   << " in the default browser");
    return report;
}

}  // namespace tavroap::feedback
