/*
 * Turns status codes and property values into readable names, compares stream descriptions field
 * by field, builds packed linear PCM descriptions and renders a description as one line of text.
 * The functions share no state and can be called in any order.
 */
#include "tavro/hal/Types.h"

#include <sstream>

namespace tavro::hal {

// Any status not listed here, including codes added later to the enum, maps to "unknown error".
const char* statusName(Status status) {
    switch (status) {
        case kOk: return "ok";
        case kErrUnknownDevice: return "unknown device";
        case kErrUnknownProperty: return "unknown property";
        case kErrNotSettable: return "not settable";
        case kErrUnsupportedFormat: return "unsupported format";
        case kErrBadArgument: return "bad argument";
        case kErrIllegalOperation: return "illegal operation";
        case kErrHardware: return "hardware error";
        case kErrTooManyIOProcs: return "too many IO procedures";
        default: return "unknown error";
    }
}

// The switch has no default, so a value outside the listed enumerators falls through to the "?"
// return.
const char* propertyName(Property property) {
    switch (property) {
        case Property::Devices: return "Devices";
        case Property::DefaultOutputDevice: return "DefaultOutputDevice";
        case Property::IsInitingOrExiting: return "IsInitingOrExiting";
        case Property::SleepingIsAllowed: return "SleepingIsAllowed";
        case Property::UnloadingIsAllowed: return "UnloadingIsAllowed";
        case Property::Name: return "Name";
        case Property::UniqueIdentifier: return "UniqueIdentifier";
        case Property::Streams: return "Streams";
        case Property::StreamConfiguration: return "StreamConfiguration";
        case Property::StreamFormat: return "StreamFormat";
        case Property::PhysicalFormat: return "PhysicalFormat";
        case Property::AvailablePhysicalFormats: return "AvailablePhysicalFormats";
        case Property::NominalSampleRate: return "NominalSampleRate";
        case Property::BufferFrameSize: return "BufferFrameSize";
        case Property::SafetyOffset: return "SafetyOffset";
        case Property::IsRunning: return "IsRunning";
        case Property::VolumeDecibels: return "VolumeDecibels";
        case Property::Mute: return "Mute";
    }
    return "?";
}

// All eight fields must match, with sampleRate compared as exact double equality.
bool StreamDescription::operator==(const StreamDescription& o) const {
    return sampleRate == o.sampleRate && formatId == o.formatId && formatFlags == o.formatFlags &&
           bytesPerPacket == o.bytesPerPacket && framesPerPacket == o.framesPerPacket &&
           bytesPerFrame == o.bytesPerFrame && channelsPerFrame == o.channelsPerFrame &&
           bitsPerChannel == o.bitsPerChannel;
}

StreamDescription makeLinearPCM(double sampleRate, std::uint32_t channels,
                                std::uint32_t bitsPerChannel, bool isFloat) {
    StreamDescription d;
    d.sampleRate = sampleRate;
    d.formatId = kFormatLinearPCM;
    d.formatFlags = kFormatFlagIsPacked | (isFloat ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger);
    // Bits round up to whole bytes: 24 gives (24+7)/8 = 3 and 20 also gives 3, so 2 channels of 24
    // bits make a 6-byte frame.
    const std::uint32_t bytesPerSample = (bitsPerChannel + 7) / 8;
    d.bytesPerFrame = bytesPerSample * channels;
    // One frame per packet, so a packet is exactly one frame.
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = bitsPerChannel;
    return d;
}

std::string describe(const StreamDescription& f) {
    std::ostringstream s;
    s << f.sampleRate << " Hz, " << f.channelsPerFrame << " ch, " << f.bitsPerChannel << " bit";
    // Linear PCM names float or integer from its flags. Another nonzero format id is printed in
    // hex, then the stream is set back to decimal. Format id 0 adds nothing. For example,
    // makeLinearPCM(48000, 2, 32, true) reads "48000 Hz, 2 ch, 32 bit float".
    if (f.formatId == kFormatLinearPCM) {
        s << ((f.formatFlags & kFormatFlagIsFloat) ? " float" : " integer");
    } else if (f.formatId != 0) {
        s << " format 0x" << std::hex << f.formatId << std::dec;
    }
    return s.str();
}

}  // namespace tavro::hal
