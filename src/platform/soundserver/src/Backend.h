#pragma once
// One sound server as the sink keeper sees it. Threading: the keeper's thread only.

#include "tavro/soundserver/SinkKeeper.h"

#include <memory>
#include <string>

namespace tavro::soundserver {

class Backend {
public:
    virtual ~Backend() = default;
    virtual Server server() const = 0;
    /// Connects (or checks that the server still answers); false when it does not run.
    virtual bool connect() = 0;
    /// Whether asking the server costs a program run (then the keeper asks less often).
    virtual bool queriesAreCostly() const = 0;
    /// Whether the server has a sink named "tavro" (anyone's).
    virtual bool hasSink() = 0;
    virtual bool addSink(std::string& error) = 0;
    /// Removes every sink named "tavro", whoever made it.
    virtual bool removeSink(std::string& error) = 0;
    virtual bool makeSinkDefault(std::string& error) = 0;
};

/// PipeWire through its library; null when built without it.
std::unique_ptr<Backend> makePipeWireBackend();
/// PulseAudio through pactl.
std::unique_ptr<Backend> makePulseAudioBackend();

}  // namespace tavro::soundserver
