/*
 * Gives the application's name and version text, taking them from the running JUCE application
 * object when there is one and from the built-in constants otherwise.
 */
#include "tavro/app/AppInfo.h"

#include <juce_events/juce_events.h>

namespace tavroap::appinfo {

juce::String version()
{
    // Major 1, minor 2, revision 3 and build 45 give "1.2.3 (Build 45)".
    return juce::String(kMajor) + "." + juce::String(kMinor) + "." + juce::String(kRevision) + " (Build " +
           juce::String(kBuild) + ")";
}

juce::String applicationName()
{
    // Without an application object, kName is returned instead.
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationName();
    return kName;
}

juce::String applicationVersion()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationVersion();
    return version();
}

}  // namespace tavroap::appinfo
