// The feedback report: the details text in its order, the form page parsed as
// XML with every field of the help desk's form (name, kind, label, content),
// values escaped and read back as the same text, the addresses from the
// settings, the temporary file (new name per report, mode 0600, never through
// a link placed under the next name), failures logged at ERROR, and the
// Feedback button handing the file to a stand-in xdg-open.
#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/TavroLookAndFeel.h"
#include "tavro/app/FeedbackReport.h"
#include "tavro/app/MainComponent.h"

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <tuple>

using namespace tavroap::feedback;
using tavroap::Settings;

namespace {

/// Log lines (level and message) while it exists.
class LogLines {
public:
    // The constructor raises the root logger to TRACE, the lowest level, so no message is filtered
    // out before the capturing appender sees it.
    LogLines()
    {
        // The level is kept so that the destructor can put back the level the other tests run
        // with.
        previousLevel_ = tavro::logging::rootLogger().getLogLevel();
        tavro::logging::rootLogger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        tavro::logging::rootLogger().addAppender(appender_);
    }
    ~LogLines()
    {
        // Removing the appender ends the capture; the shared pointer member then releases the
        // appender when this object goes away.
        tavro::logging::rootLogger().removeAppender(appender_);
        tavro::logging::rootLogger().setLogLevel(previousLevel_);
    }
    /// The messages logged at this level that contain `text`.
    int count(log4cplus::LogLevel level, const std::string& text) const { return raw_->count(level, text); }

private:
    // Records every event as a pair of level and message; count scans these pairs under the same
    // lock that append takes.
    class Appender : public log4cplus::Appender {
    public:
        // log4cplus requires a derived appender to call destructorImpl in its own destructor, so
        // that the base class closes the appender while the derived part still exists.
        ~Appender() override { destructorImpl(); }
        void close() override {}
        // Matches on a substring, not on the whole message, so a test can look for a settings key
        // inside a longer warning. For example, one WARN message that mentions "SurveyAddress"
        // counts as 1.
        int count(log4cplus::LogLevel level, const std::string& text) const
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int n = 0;
            for (const auto& [lineLevel, message] : lines_)
                n += lineLevel == level && message.find(text) != std::string::npos;
            return n;
        }

    protected:
        // Any thread that logs can reach this call, so the list is guarded by the same mutex that
        // count locks.
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(event.getLogLevel(), event.getMessage());
        }

    private:
        // This member is mutable so that the const count method can lock it.
        mutable std::mutex mutex_;
        std::vector<std::pair<log4cplus::LogLevel, std::string>> lines_;
    };
    // raw_ keeps a typed pointer that count uses, while appender_ owns the object. raw_ must be
    // declared first, because members are initialised in declaration order and appender_ is built
    // from raw_.
    Appender* raw_ = new Appender();
    log4cplus::SharedAppenderPtr appender_{raw_};
    log4cplus::LogLevel previousLevel_;
};

// Fixed machine figures make the expected details text the same on every host. is64Bit chooses
// between "64 bit" and "32 bit" in the operating system line, and it also chooses which bits
// option the page preselects.
SystemInfo fixedSystem(bool is64Bit = true)
{
    SystemInfo system;
    system.operatingSystem = "Linux";
    system.is64Bit = is64Bit;
    system.cpuSpeedMHz = 2400;
    system.cpuVendor = "GenuineIntel";
    system.memoryMegabytes = 15898;
    return system;
}

// Holds the help desk, survey and web site bases, in that order. Each base ends in "/", and
// formPage appends its fixed paths to them.
const Addresses kAddresses{"https://desk.example.org/help/", "https://survey.example.org/",
                           "https://www.example.org/"};

/// Every element of the tree, depth first.
void collect(juce::XmlElement& element, std::vector<juce::XmlElement*>& all)
{
    // Walks the tree pre-order, so a parent comes before its children and the list follows
    // document order.
    all.push_back(&element);
    for (auto* child : element.getChildIterator())
        collect(*child, all);
}

/// The page parsed, with its form fields by name and its elements by id.
struct ParsedPage {
    // XmlDocument::parse returns null on a malformed page. The constructor then leaves every map
    // empty, which is why each test checks root first.
    explicit ParsedPage(const juce::String& page) : root(juce::XmlDocument::parse(page))
    {
        if (root == nullptr)
            return;
        collect(*root, all);
        for (auto* element : all) {
            const auto tag = element->getTagName();
            // Only form controls become fields, keyed by their name attribute; if two controls
            // shared a name, the map would keep only the later one.
            if (tag == "input" || tag == "select" || tag == "textarea")
                fields[element->getStringAttribute("name")] = element;
            if (element->hasAttribute("id"))
                ids[element->getStringAttribute("id")] = element;
            // Labels are keyed by their for attribute, so a field's label is found by looking up
            // that field's id.
            if (tag == "label")
                labels[element->getStringAttribute("for")] = element;
        }
    }
    /// (value, text, selected) of a select's options.
    std::vector<std::tuple<juce::String, juce::String, bool>> options(const juce::String& name) const
    {
        // Each option yields (value attribute, text, selected). An option counts as selected only
        // when its attribute is exactly "selected", the XHTML form. fields.at throws if no control
        // has that name.
        std::vector<std::tuple<juce::String, juce::String, bool>> result;
        for (auto* option : fields.at(name)->getChildWithTagNameIterator("option"))
            result.emplace_back(option->getStringAttribute("value"), option->getAllSubText(),
                                option->getStringAttribute("selected") == "selected");
        return result;
    }
    // Searches descendants at any depth, not only direct children; outer itself never counts as
    // containing itself.
    bool contains(const juce::XmlElement& outer, const juce::XmlElement& inner) const
    {
        for (auto* child : outer.getChildIterator())
            if (child == &inner || contains(*child, inner))
                return true;
        return false;
    }

    // root owns the tree. all, fields, ids and labels only point into it, so they stay valid only
    // while root lives.
    std::unique_ptr<juce::XmlElement> root;
    std::vector<juce::XmlElement*> all;
    std::map<juce::String, juce::XmlElement*> fields, ids, labels;
};

struct FeedbackReportTest : testing::Test {
    // Each test gets a fresh, not yet existing folder in the temp directory, so report files from
    // different tests or runs never collide; the destructor deletes it with its contents.
    FeedbackReportTest()
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("tavro-feedback-test", "", false);
        folder.createDirectory();
    }
    ~FeedbackReportTest() override { folder.deleteRecursively(); }
    juce::File folder;
};

}  // namespace

// The expected layout is: prompt, blank lines, separator, version, selected device, an ASIO line
// only when a device is selected, each present device on its own line, then the system block.
TEST_F(FeedbackReportTest, DetailsTextListsTheSetupInItsOrder)
{
    const juce::String head = "Please describe the bug:\n\n\n\n----------- Gathered technical data -----------\n"
                              "Software Version: 1.0.4.2464";
    const juce::String tail64 = "\n\nOperatingSystem: Linux 64 bit\nCPU Speed: 2400\nCPU Vendor: GenuineIntel"
                                "\nMemory Size: 15898";
    // The inputs are the selected device, the present devices and the system. The last case shows
    // that the details text keeps names raw, so escaping happens only when the page is built.
    struct Case {
        const char* what;
        Inputs inputs;
        juce::String expected;
    } cases[] = {
        {"no output device, none listed", {{}, {}, fixedSystem()},
         head + "\nSelected Output Device: \nPresent output devices: " + tail64},
        {"a device of two, 32 bit",
         {"Speakers", {"Speakers", "USB DAC"}, fixedSystem(false)},
         head + "\nSelected Output Device: Speakers\nSelected device is ASIO device: 0\nPresent output devices: "
                "\nSpeakers\nUSB DAC\n\nOperatingSystem: Linux 32 bit\nCPU Speed: 2400\nCPU Vendor: GenuineIntel"
                "\nMemory Size: 15898"},
        {"names as they are", {"A \"b\" <c>", {"A \"b\" <c>"}, fixedSystem()},
         head + "\nSelected Output Device: A \"b\" <c>\nSelected device is ASIO device: 0"
                "\nPresent output devices: \nA \"b\" <c>" + tail64},
    };
    // Streaming c.what names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(detailsText(c.inputs), c.expected) << c.what;
}

TEST_F(FeedbackReportTest, PageIsXhtmlWithEveryFieldOfTheForm)
{
    // A name with every character HTML cares about, text outside ASCII and
    // the template's own marker syntax.
    const juce::String device = juce::String::fromUTF8("Desk \"DAC\" <script>alert('x')</script> & B\xc3\xbcro {{details}}");
    // The same name is both the selected device and one of the present devices, so it reaches both
    // the Custom7 value and the details textarea.
    const Inputs inputs{device, {"Speakers", device}, fixedSystem()};
    const juce::String page = formPage(inputs, kAddresses);

    // If every byte is below 0x80, every non-ASCII character must have been written as a numeric
    // character reference.
    const std::string bytes = page.toStdString();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 0x80; }))
        << "ASCII only, so the declared charset holds";
    EXPECT_EQ(page.indexOf("<script>alert"), -1) << "escaped";
    EXPECT_TRUE(page.startsWith("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                                "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"));

    // Well-formed for libxml2 too.
    const juce::File file = folder.getChildFile("page.htm");
    // The page is written to disk so that xmllint, from libxml2, can check it. --nonet stops any
    // fetch of the DTD, and exit status 0 means the document parsed.
    ASSERT_TRUE(file.replaceWithText(page));
    EXPECT_EQ(std::system(("xmllint --noout --nonet '" + file.getFullPathName().toStdString() + "'").c_str()), 0);

    const ParsedPage parsed(page);
    // If parsing fails, JUCE's parse error is printed so the failure can be located.
    ASSERT_NE(parsed.root, nullptr) << juce::XmlDocument(page).getLastParseError();
    EXPECT_EQ(parsed.root->getTagName(), "html");
    EXPECT_EQ(parsed.root->getStringAttribute("xmlns"), "http://www.w3.org/1999/xhtml");

    // type is "" for select and textarea, which have no type attribute; the listed attributes must
    // match exactly; required decides the label's class.
    struct Field {
        const char* name;
        const char* tag;
        const char* type;
        std::map<juce::String, juce::String> attributes;
        const char* label;  // nullptr: none
        bool required;
    } table[] = {
        {"Custom15", "input", "hidden", {{"value", "TavroProcessor"}}, nullptr, false},
        {"required", "input", "hidden", {{"value", "sEmail,fullname"}}, nullptr, false},
        {"additional", "input", "hidden", {{"value", ""}}, nullptr, false},
        {"fullname", "input", "text", {{"size", "40"}, {"maxlength", "100"}, {"value", ""}}, "Name", true},
        {"sEmail", "input", "text", {{"size", "40"}, {"maxlength", "250"}, {"value", ""}}, "Email", true},
        {"sPhone", "input", "text", {{"size", "40"}, {"maxlength", "250"}, {"value", ""}}, "Phone", false},
        {"xCategory", "select", "", {{"onchange", "ShowCategoryCustomFields();"}},
         "How would you categorize this feedback?", false},
        {"Custom1", "select", "", {}, "Tavro Product", false},
        {"Custom7", "input", "text", {{"size", "50"}, {"value", device}}, "Sound card / DAC", false},
        {"Custom9", "input", "text", {{"size", "50"}, {"value", ""}}, "Sound card driver version", false},
        {"Custom5_1", "select", "", {{"style", "width:auto;"}}, "Operating system", false},
        {"Custom5_ct", "input", "hidden", {{"value", "1"}}, nullptr, false},
        {"Custom5", "input", "hidden", {{"value", ""}}, nullptr, false},
        {"Custom6", "select", "", {}, "Operating system Bits", false},
        {"simple", "textarea", "", {{"cols", "50"}, {"rows", "10"}}, "Details", false},
        {"doc[]", "input", "file", {{"size", "40"}}, "Attach a supporting document (optional)", false},
        {"submit", "input", "submit", {{"value", "Submit Feedback"}}, nullptr, false},
    };
    for (const auto& field : table) {
        SCOPED_TRACE(field.name);
        // This ASSERT returns from the whole test at the first missing field, and SCOPED_TRACE
        // names which field it was.
        ASSERT_EQ(parsed.fields.count(field.name), 1u);
        const auto& element = *parsed.fields.at(field.name);
        EXPECT_EQ(element.getTagName(), field.tag);
        // getStringAttribute returns an empty string for a missing attribute, so "" matches
        // selects and textareas.
        EXPECT_EQ(element.getStringAttribute("type"), field.type);
        for (const auto& [attribute, value] : field.attributes) {
            // hasAttribute is checked separately so that an expected empty value fails when the
            // attribute is absent, instead of passing through the empty default.
            EXPECT_TRUE(element.hasAttribute(attribute)) << attribute;
            EXPECT_EQ(element.getStringAttribute(attribute), value) << attribute;
        }
        if (field.label != nullptr) {
            // The label is looked up by the field's id, so this also proves that the id and the
            // label's for attribute agree.
            const auto found = parsed.labels.find(element.getStringAttribute("id"));
            ASSERT_NE(found, parsed.labels.end());
            EXPECT_EQ(found->second->getAllSubText(), field.label);
            EXPECT_EQ(found->second->getStringAttribute("class"),
                      field.required ? "datalabel required" : "datalabel");
        }
    }
    // Names are map keys, so a size equal to the table's length means the page has no named
    // control beyond the table.
    EXPECT_EQ(parsed.fields.size(), std::size(table)) << "no other fields";
    // The parser resolves character references, so getting back exactly detailsText shows that
    // escaping loses nothing, the template marker included.
    EXPECT_EQ(parsed.fields.at("simple")->getAllSubText(), detailsText(inputs)) << "the details read back unchanged";

    using Options = std::vector<std::tuple<juce::String, juce::String, bool>>;
    // Two category options share the value "1"; only the one with text is selected.
    EXPECT_EQ(parsed.options("xCategory"),
              (Options{{"1", "", false}, {"4", "Beta Tester", false}, {"1", "Technical Support", true}}));
    EXPECT_EQ(parsed.options("Custom1"),
              (Options{{"", "", false},
                       {"Tavro Kesta Calibration Tool", "Tavro Kesta Calibration Tool", false},
                       {"Tavro Audio Processor", "Tavro Audio Processor", true}}));
    // Each list starts with an empty placeholder option.
    Options systems{{"", "", false}};
    for (const char* name : {"Mac OS X 10.4.x Tiger", "Mac OS X 10.5.x Leopard", "Mac OS X 10.6.x Snow Leopard",
                             "Mac OS X 10.7.x Lion", "Windows 7", "Windows Vista", "Windows XP"})
        systems.emplace_back(name, name, false);
    // fixedSystem sets no runningSystemOption, so the page selects no system option.
    EXPECT_EQ(parsed.options("Custom5_1"), systems) << "none is the running system";
    // "64" is selected because fixedSystem() defaults to a 64-bit system.
    EXPECT_EQ(parsed.options("Custom6"), (Options{{"", "", false}, {"32", "32", false}, {"64", "64", true}}));

    // The wrappers the help desk's script shows per category start hidden.
    for (const char* name : {"Custom1", "Custom7", "Custom9", "Custom5_1", "Custom6"}) {
        // upToFirstOccurrenceOf returns the whole string when "_1" is absent. So "Custom5_1" gives
        // "Custom5_wrapper" and "Custom1" gives "Custom1_wrapper".
        const juce::String wrapper = juce::String(name).upToFirstOccurrenceOf("_1", false, false) + "_wrapper";
        ASSERT_EQ(parsed.ids.count(wrapper), 1u) << wrapper;
        EXPECT_EQ(parsed.ids.at(wrapper)->getStringAttribute("style"), "display:none;") << wrapper;
        // The field must lie inside its wrapper at any depth, so that hiding the wrapper hides the
        // field.
        EXPECT_TRUE(parsed.contains(*parsed.ids.at(wrapper), *parsed.fields.at(name))) << name;
    }

    // The deployment addresses with the fixed paths.
    auto attributeOf = [&](const char* tag, const char* attribute, const juce::String& value) {
        return std::count_if(parsed.all.begin(), parsed.all.end(), [&](auto* e) {
            return e->getTagName() == tag && e->getStringAttribute(attribute) == value;
        });
    };
    // The base already ends in "/", so the fixed path is appended with no doubled slash.
    EXPECT_EQ(attributeOf("form", "action", "https://desk.example.org/help/index.php?pg=request"), 1);
    EXPECT_EQ(attributeOf("a", "href", "https://desk.example.org/help/index.php?pg=request"), 1);
    EXPECT_EQ(attributeOf("a", "href", "https://survey.example.org/en/survey/tavrokesta.aspx"), 1);
    EXPECT_EQ(attributeOf("link", "href", "https://desk.example.org/help/index.php?pg=css.blue"), 1);
    EXPECT_EQ(attributeOf("script", "src", "https://desk.example.org/help/index.php?pg=js"), 1);
    ASSERT_EQ(parsed.ids.count("helpspot-link"), 1u);
    // The visible link text is the web site's host only, without scheme or trailing slash, while
    // its href is the full address.
    EXPECT_EQ(parsed.ids.at("helpspot-link")->getAllSubText(), "www.example.org");
    EXPECT_EQ(parsed.ids.at("helpspot-link")->getChildByName("b")->getChildByName("a")->getStringAttribute("href"),
              "https://www.example.org/");
}

TEST_F(FeedbackReportTest, OptionsFollowTheSystemAndNoDeviceLeavesTheFieldEmpty)
{
    // false makes the system 32-bit, so the "32" option must be the one selected.
    SystemInfo windows = fixedSystem(false);
    windows.runningSystemOption = "Windows 7";
    // An empty device name and an empty device list model a machine with nothing connected.
    const ParsedPage parsed(formPage({{}, {}, windows}, kAddresses));
    ASSERT_NE(parsed.root, nullptr);
    EXPECT_EQ(parsed.fields.at("Custom7")->getStringAttribute("value"), "");
    std::vector<juce::String> selected;
    for (const auto& [value, text, isSelected] : parsed.options("Custom5_1"))
        if (isSelected)
            selected.push_back(value);
    // Exactly one option is selected, and it is the one whose value equals runningSystemOption.
    EXPECT_EQ(selected, std::vector<juce::String>{"Windows 7"});
    for (const auto& [value, text, isSelected] : parsed.options("Custom6"))
        EXPECT_EQ(isSelected, value == "32") << value;
}

TEST_F(FeedbackReportTest, EscapingKeepsTheTextAndMakesItSafe)
{
    struct Case {
        juce::String text, escaped;
    } cases[] = {
        {"plain", "plain"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {juce::String::fromUTF8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"), "&#233;&#8364;&#127925;"},
        {juce::String::charToString(juce::juce_wchar(1)) + "\t\n", "&#65533;\t\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeForHtml(c.text), c.escaped);
        // Each value is parsed once as an attribute and once as text. Tabs and newlines are
        // stripped from the attribute copy, because XML attribute normalisation turns them into
        // spaces.
        const auto parsed = juce::XmlDocument::parse("<p title=\"" + escapeForHtml(c.text.removeCharacters("\t\n")) + "\">" +
                                                     escapeForHtml(c.text) + "</p>");
        ASSERT_NE(parsed, nullptr) << c.escaped;
        // The control-character case is left out of the round trip, because it comes back as the
        // replacement character.
        if (!c.text.containsChar(1)) {
            EXPECT_EQ(parsed->getAllSubText(), c.text);
            EXPECT_EQ(parsed->getStringAttribute("title"), c.text.removeCharacters("\t\n"));
        }
    }
}

TEST_F(FeedbackReportTest, AddressesComeFromTheSettingsWithBuiltInDefaults)
{
    // Settings::file() is shared state. The keys are removed at the start and again at the end, so
    // this test begins from the defaults and leaves nothing behind.
    auto& file = Settings::file();
    for (const char* key : {kHelpDeskAddressKey, kSurveyAddressKey, kWebSiteAddressKey})
        file.removeValue(key);
    const Addresses defaults = defaultAddresses();
    // Every default starts with "http" and ends with "/", so joining it with a fixed path gives a
    // well-formed address.
    for (const auto* address : {&defaults.helpDesk, &defaults.survey, &defaults.webSite}) {
        EXPECT_TRUE(address->startsWith("http")) << *address;
        EXPECT_TRUE(address->endsWith("/")) << *address;
    }
    EXPECT_EQ(addressesFromSettings().helpDesk, defaults.helpDesk);

    // Capture starts here, so only warnings from reading the set values are counted.
    LogLines log;
    // The stored value has no trailing slash, so reading it appends one.
    file.setValue(kHelpDeskAddressKey, "https://support.example.net/desk");
    // A value that is not a web address falls back to the default and logs one WARN naming the
    // key.
    file.setValue(kSurveyAddressKey, "javascript:alert(1)");
    file.setValue(kWebSiteAddressKey, "http://maker.example.net/");
    const Addresses addresses = addressesFromSettings();
    EXPECT_EQ(addresses.helpDesk, "https://support.example.net/desk/");
    EXPECT_EQ(addresses.survey, defaults.survey) << "not a web address";
    EXPECT_EQ(addresses.webSite, "http://maker.example.net/");
    EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "SurveyAddress"), 1);
    for (const char* key : {kHelpDeskAddressKey, kSurveyAddressKey, kWebSiteAddressKey})
        file.removeValue(key);
}

TEST_F(FeedbackReportTest, EachReportIsANewPrivateFileNeverThroughALink)
{
    const juce::String page = juce::String::fromUTF8("<p>B\xc3\xbcro</p>");
    // Each call creates a new file in the given folder and returns it.
    const juce::File first = writeReportFile(page, folder);
    const juce::File second = writeReportFile("<p>second</p>", folder);
    ASSERT_TRUE(first.existsAsFile());
    ASSERT_TRUE(second.existsAsFile());
    EXPECT_NE(first, second);
    for (const auto& file : {first, second}) {
        EXPECT_TRUE(std::regex_match(file.getFileName().toStdString(), std::regex("temp_[0-9a-f]+\\.report\\.htm")))
            << file.getFileName();
        struct stat status {};
        ASSERT_EQ(stat(file.getFullPathName().toRawUTF8(), &status), 0);
        // Only the permission bits are compared: read and write for the owner, nothing for anyone
        // else.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    juce::MemoryBlock bytes;
    ASSERT_TRUE(first.loadFileAsData(bytes));
    // The file holds the page as UTF-8 with no byte-order mark, and writing the second report left
    // the first one unchanged.
    EXPECT_EQ(bytes.toString(), "<p>B\xc3\xbcro</p>") << "UTF-8, no byte-order mark, the first kept";

    // Someone placed a link under the name the next report would take: it is
    // left alone and the report takes another name.
    const juce::File target = folder.getChildFile("target.txt");
    ASSERT_TRUE(target.replaceWithText("untouched"));
    // Two generators with the same seed produce the same sequence, so copy predicts the names that
    // writeReportFile will draw from names.
    juce::Random names(20261213), copy(20261213);
    // The first value copy draws is the first name the next report would try, and a symlink to
    // target is placed under it.
    const juce::File trap = folder.getChildFile("temp_" + juce::String::toHexString(copy.nextInt())).withFileExtension("report.htm");
    ASSERT_EQ(symlink(target.getFullPathName().toRawUTF8(), trap.getFullPathName().toRawUTF8()), 0);
    // Passing &names makes writeReportFile draw its names from this generator.
    const juce::File third = writeReportFile("<p>third</p>", folder, &names);
    // copy's second value is the next draw, so the report skipped the linked name without writing
    // through it.
    EXPECT_EQ(third.getFileName(), "temp_" + juce::String::toHexString(copy.nextInt()) + ".report.htm")
        << "the name after the link's";
    EXPECT_EQ(target.loadFileAsString(), "untouched");
    EXPECT_EQ(third.loadFileAsString(), "<p>third</p>");

    // A folder that cannot take the file: nothing written, logged at ERROR.
    LogLines log;
    // A folder that does not exist yields a default juce::File and exactly one ERROR line.
    EXPECT_EQ(writeReportFile(page, folder.getChildFile("missing")), juce::File());
    EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "Feedback report: cannot create"), 1);
}

TEST_F(FeedbackReportTest, FeedbackButtonHandsTheFileToTheDefaultBrowser)
{
    // A stand-in xdg-open first on PATH records what it is given.
    const juce::File bin = folder.getChildFile("bin"), record = folder.getChildFile("opened.txt");
    bin.createDirectory();
    const juce::File standIn = bin.getChildFile("xdg-open");
    // The script appends its first argument, one per line, to the record file; "\n" line endings
    // keep the shebang line valid for the shell.
    ASSERT_TRUE(standIn.replaceWithText("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.getFullPathName() + "'\n",
                                       false, false, "\n"));
    ASSERT_TRUE(standIn.setExecutePermission(true));
    const juce::String path = juce::SystemStats::getEnvironmentVariable("PATH", {});
    const juce::String tmp = juce::SystemStats::getEnvironmentVariable("TMPDIR", {});
    setenv("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);
    // TMPDIR points at the test folder, so the report files land there, which is checked at the
    // end.
    setenv("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);

    TavroLookAndFeel look;
    // The default look and feel is set before the component exists and cleared only after it is
    // destroyed and before look goes out of scope.
    juce::LookAndFeel::setDefaultLookAndFeel(&look);
    {
        MainComponent::Setup setup;
        setup.startProcessorJob = false;
        MainComponent component(nullptr, setup);
        EXPECT_EQ(component.getFeedbackButton().getTooltip(), "Submit feedback\n(Opens in your default browser)");
        // No page exists until the button is clicked.
        EXPECT_TRUE(component.getFeedbackPage().isEmpty());
        component.getFeedbackButton().triggerClick();
        // Running the message loop for 50 ms lets the work the click posted to this thread run.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        const juce::String firstPage = component.getFeedbackPage();
        // With no device connected, the Custom7 value is empty.
        EXPECT_TRUE(firstPage.contains("name=\"Custom7\" id=\"Custom7\" size=\"50\" value=\"\"")) << "not connected";
        // A second click must produce a second, separate file.
        component.getFeedbackButton().triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    setenv("PATH", path.toRawUTF8(), 1);
    // TMPDIR is restored, or unset if it had no value before.
    if (tmp.isEmpty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", tmp.toRawUTF8(), 1);

    juce::StringArray opened;
    for (int i = 0; i < 200 && opened.size() < 2; ++i) {
        juce::Thread::sleep(50);
        opened.clear();
        opened.addLines(record.loadFileAsString().trim());
        opened.removeEmptyStrings();
    }
    ASSERT_EQ(opened.size(), 2) << record.loadFileAsString();
    EXPECT_NE(opened[0], opened[1]);
    for (const auto& argument : opened) {
        const juce::File file = juce::URL(argument).getLocalFile();
        EXPECT_TRUE(argument.startsWith("file://")) << argument;
        EXPECT_EQ(file.getParentDirectory(), folder) << argument;
        EXPECT_TRUE(file.loadFileAsString().contains("Please describe the bug:")) << argument;
    }
}
