#pragma once
// CalibrationLink: the controller's end of the calibration tool's channel.
//
// The calibration tool (a separate program of the same user; tavro-gauge is
// the command-line sender) writes command records into event channel 6, the
// shared-memory ring "/_m_6" with the semaphore "/_s_6". The link is that
// channel's consumer: it creates both while it exists and removes their names
// when it goes. deliver() hands every waiting record to the handlers on
// transport 6 (the main component's), in the order the tool committed them;
// records whose identifier nobody handles are dropped, and a reload record
// whose path runs past the record's end is dropped with a WARN line.
//
// Threading: message thread only (made, delivered and destroyed there).

#include "events/EventChannel.h"

#include <juce_core/juce_core.h>

#include <memory>

class CalibrationLink {
public:
    /// Reads "GaugeConnection" (default true). When set, creates channel 6 as
    /// its consumer and logs INFO "Gauge connection server started" if the
    /// ring is valid; otherwise logs INFO "Gauge connection disabled".
    CalibrationLink();
    ~CalibrationLink();
    CalibrationLink(const CalibrationLink&) = delete;
    CalibrationLink& operator=(const CalibrationLink&) = delete;

    /// Whether the ring is there for the tool to write into.
    bool isRunning() const noexcept;

    /// Dispatches every record in the ring on transport 6 and releases it.
    /// Returns how many records were taken.
    int deliver();

    /// The name to give setFilter for the file the tool named: relative to
    /// the calibration tool's filter folder when the file lies inside it (the
    /// controller loads the same name from its own Filters folder); any other
    /// file relative to the controller's Filters folder, so that the file
    /// named is the file loaded. A relative `path` counts from the calibration
    /// tool's folder. Empty for an empty path.
    static juce::String filterNameFor(const juce::String& path);

private:
    std::unique_ptr<event::CEventChannel> channel_;
};
