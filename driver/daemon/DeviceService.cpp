/*
 * Serves the device service sessions and mixes their playback streams into the engine's output. A
 * session must first send a Hello request; after that, each fixed-size request goes through
 * handleDatagram, which answers on the same socket with a header that echoes the operation and
 * sequence. The object registers itself with the device as listener and, once an engine appears,
 * as its output mixer. Engine, format and control changes therefore become notifications to
 * subscribed sessions, and a format change also invalidates the playback streams. Each playback
 * stream is a sealed memfd ring plus an eventfd, both handed to the client. The client advances
 * writeFrames, mixBlock consumes from every started stream, and the engine runs while any session
 * has started I/O or any open stream is started, as recomputed by updateEngineRunning.
 */
#include "DeviceService.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tavro/driver/RuntimeDirectory.h"

namespace tavro::daemon {

using namespace tavro::service;

namespace {

// Copies at most capacity - 1 bytes and always writes a terminator, so capacity must be nonzero.
// For example, capacity 8 and "speakers-left" store "speaker" plus a zero byte.
void copyText(char* target, std::size_t capacity, const std::string& text)
{
    const std::size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(target, text.data(), length);
    target[length] = 0;
}

// Accepts the text only if a terminator lies within capacity and no byte is a control character
// (below 0x20, or 0x7F). An empty string passes, and bytes of 0x80 and above pass as well.
bool validIdentifier(const char* text, std::size_t capacity)
{
    const std::size_t length = strnlen(text, capacity);
    if (length == capacity)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)
            return false;
    return true;
}

}  // namespace

// The reply and scratch buffers are sized once for the largest reply (header, device info and
// kMaxFormatEntries format entries), so serving requests later does not grow them. Registering as
// listener routes device events into audioEnginesChanged and the other callbacks below.
DeviceService::DeviceService(tavro_driver_TavroAudioDevice& device, bool followSources) : device(device), followSources(followSources)
{
    replyBuffer.resize(sizeof(ServiceReplyHeader) + sizeof(DeviceInfoPayload) + kMaxFormatEntries * sizeof(FormatEntry));
    payloadScratch.resize(sizeof(DeviceInfoPayload) + kMaxFormatEntries * sizeof(FormatEntry));
    formatScratch.reserve(kMaxFormatEntries);
    device.setListener(this);
}

// Unregisters so that the device no longer calls into an object that is being destroyed.
DeviceService::~DeviceService()
{
    device.setListener(nullptr);
}

// Sessions are held by unique_ptr, so the Session pointers kept in each stream's owner stay valid
// while the vector grows or is erased from. A new session starts ungreeted and is refused
// everything except Hello.
DeviceService::Session* DeviceService::addSession(int fd, const family::Task& peer)
{
    auto session = std::make_unique<Session>();
    session->fd = fd;
    session->peer = peer;
    sessions.push_back(std::move(session));
    return sessions.back().get();
}

// Closes each stream the session owns before erasing it, because closeStream's releaseRate still
// writes through stream.owner. The engine state is recomputed only if this session or one of its
// streams was keeping it running.
void DeviceService::removeSession(Session& session)
{
    bool wasStarted = session.ioStarted;
    for (auto& stream : streams)
        if (stream.open && stream.owner == &session) {
            wasStarted = wasStarted || stream.started;
            closeStream(stream);
        }
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [&](const auto& entry) { return entry.get() == &session; }),
                   sessions.end());
    if (wasStarted)
        updateEngineRunning();
}

// Returns null while the device has no engine; every caller checks for that before using the
// result.
tavro_driver_TavroAudioEngine* DeviceService::engine() const
{
    return device.getAudioEngines().empty() ? nullptr : device.getEngine();
}

// Sends only to greeted sessions whose eventMask has bit (1 << event) set, so event must be below
// 32. For example, event 3 needs mask bit 0x8.
void DeviceService::notify(EEvent event, std::uint32_t value1, std::uint32_t value2)
{
    const ServiceNotification notification{kServiceNotification, event, {value1, value2, 0, 0}};
    for (auto& session : sessions)
        if (session->greeted && (session->eventMask & (1u << event)) != 0)
            // A client that does not read its socket misses notifications; the daemon never waits.
            (void)::send(session->fd, &notification, sizeof notification, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The engine is wanted if any session has started I/O or any open stream is started. Start or stop
// is requested on every call, even when the state already matches.
void DeviceService::updateEngineRunning()
{
    auto* current = engine();
    if (current == nullptr)
        return;
    bool wanted = std::any_of(sessions.begin(), sessions.end(), [](const auto& session) { return session->ioStarted; });
    for (const auto& stream : streams)
        wanted = wanted || (stream.open && stream.started);
    if (wanted)
        current->startAudioEngine();
    else
        current->stopAudioEngine();
}

// The reply always echoes the request's operation and sequence. payloadSize must fit in
// replyBuffer after the header; device info is the largest payload. A short or failed non-blocking
// send marks the session broken, and handleDatagram then returns false.
void DeviceService::reply(Session& session, const ServiceRequest& request, IOReturn result, const void* payload, std::size_t payloadSize)
{
    const ServiceReplyHeader header{kServiceReply, request.operation, request.sequence, result};
    std::memcpy(replyBuffer.data(), &header, sizeof header);
    if (payloadSize > 0)
        std::memcpy(replyBuffer.data() + sizeof header, payload, payloadSize);
    const ssize_t size = ssize_t(sizeof header + payloadSize);
    if (::send(session.fd, replyBuffer.data(), std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL) != size)
        session.broken = true;
}

// Leaves everything zero, with present 0, when there is no engine. The format list is cut at
// kMaxFormatEntries. Among the default controls, a later level control overwrites an earlier one,
// and a toggle control supplies mute.
void DeviceService::fillDeviceInfo(DeviceInfoPayload& info, std::vector<FormatEntry>& formats) const
{
    info = {};
    formats.clear();
    auto* current = engine();
    if (current == nullptr)
        return;
    info.present = 1;
    copyText(info.name, sizeof info.name, device.getDeviceName());
    copyText(info.uniqueIdentifier, sizeof info.uniqueIdentifier, current->getGlobalUniqueID());
    copyText(info.manufacturer, sizeof info.manufacturer, device.getManufacturerName());
    info.running = current->getState() == family::EngineState::running ? 1 : 0;
    info.followsSources = followSources ? 1 : 0;
    info.freeRunning = clock.freeRunning() ? 1 : 0;
    info.sampleRate = current->getSampleRate().whole;
    info.blockFrames = current->getBlockSize();
    info.bufferFrames = current->getNumSampleFramesPerBuffer();
    if (auto* stream = current->getAudioStream(family::StreamDirection::output, 1)) {
        info.channels = stream->getFormat().numChannels;
        info.bitsPerChannel = stream->getFormat().bitDepth;
        for (const auto& available : stream->getAvailableFormats()) {
            if (formats.size() == kMaxFormatEntries)
                break;
            formats.push_back({available.format.numChannels, available.format.bitDepth, available.minimumRate.whole,
                               available.maximumRate.whole});
        }
    }
    for (auto* control : current->getDefaultAudioControls()) {
        if (auto* level = dynamic_cast<family::LevelControl*>(control)) {
            info.volume = std::uint32_t(level->getValue());
            info.volumeMinimum = std::uint32_t(level->getMinValue());
            info.volumeMaximum = std::uint32_t(level->getMaxValue());
            info.volumeDecibels = level->decibelsForValue(level->getValue());
            info.decibelsMinimum = level->getMinDB();
            info.decibelsMaximum = level->getMaxDB();
        } else if (control->getKind() == family::AudioControl::Kind::toggle) {
            info.mute = std::uint32_t(control->getValue());
        }
    }
    info.formatCount = std::uint32_t(formats.size());
}

// Uses the first offered format with the requested channel count. If none is offered, it takes the
// current format with numChannels replaced and leaves acceptance to changeStreamFormat. A rate of
// 0 passes no rate, so the current rate is kept. For example, rate 48000 with 2 channels asks for
// the offered 2-channel format at {48000, 0}.
IOReturn DeviceService::setFormat(std::uint32_t rate, std::uint32_t channels)
{
    auto* current = engine();
    if (current == nullptr)
        return kIOReturnNoDevice;
    // The ring has room for kMaxChannels channels; nothing larger is ever offered.
    if (channels == 0 || channels > kMaxChannels)
        return kIOReturnBadArgument;
    auto* stream = current->getAudioStream(family::StreamDirection::output, 1);
    if (stream == nullptr)
        return kIOReturnInternalError;
    family::StreamFormat format = stream->getFormat();
    bool found = false;
    for (const auto& available : stream->getAvailableFormats())
        if (available.format.numChannels == channels) {
            format = available.format;
            found = true;
            break;
        }
    if (!found)
        format.numChannels = channels;
    const family::SampleRate sampleRate{rate, 0};
    return current->changeStreamFormat(stream, format, rate != 0 ? &sampleRate : nullptr);
}

// Only the first default control of the requested kind is set. With decibels, a level control
// first converts the value through valueForDecibels; any other kind takes it unchanged.
IOReturn DeviceService::setControl(family::AudioControl::Kind kind, std::int32_t value, bool decibels)
{
    auto* current = engine();
    if (current == nullptr)
        return kIOReturnNoDevice;
    for (auto* control : current->getDefaultAudioControls()) {
        if (control->getKind() != kind)
            continue;
        if (decibels)
            if (auto* level = dynamic_cast<family::LevelControl*>(control))
                value = level->valueForDecibels(value);
        return control->setValue(value);
    }
    return kIOReturnUnsupported;
}

// Returning false tells the caller to drop the session. Any descriptors that arrive are closed
// first so that none stay open in the daemon.
bool DeviceService::handleDatagram(Session& session, const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount)
{
    for (int i = 0; i < descriptorCount; ++i)
        ::close(descriptors[i]);  // no request carries descriptors
    ServiceRequest request{};
    // Up to the first 8 bytes of a malformed datagram are copied, so the error reply can echo what
    // they hold. An ungreeted session is dropped after such a reply.
    if (size != sizeof request || descriptorCount != 0) {
        std::memcpy(&request, data, std::min(size, std::size_t(8)));
        reply(session, request, kIOReturnBadArgument);
        return session.greeted && !session.broken;
    }
    std::memcpy(&request, data, sizeof request);
    // The first request must be Hello carrying kServiceMagic and kServiceVersion; anything else
    // gets BadArgument and ends the session.
    if (!session.greeted) {
        const bool valid = request.operation == kOpHello && request.values[0] == kServiceMagic && request.values[1] == kServiceVersion;
        reply(session, request, valid ? kIOReturnSuccess : kIOReturnBadArgument);
        session.greeted = valid;
        return valid && !session.broken;
    }

    switch (request.operation) {
    // Always succeeds; the list has count 0 when no engine is present.
    case kOpGetDevices: {
        DeviceListPayload list{};
        if (auto* current = engine()) {
            list.count = 1;
            copyText(list.devices[0].name, sizeof list.devices[0].name, device.getDeviceName());
            copyText(list.devices[0].uniqueIdentifier, sizeof list.devices[0].uniqueIdentifier, current->getGlobalUniqueID());
            list.devices[0].isDefaultOutput = defaultOutput == current->getGlobalUniqueID() ? 1 : 0;
            list.devices[0].running = current->getState() == family::EngineState::running ? 1 : 0;
        }
        reply(session, request, kIOReturnSuccess, &list, sizeof list);
        break;
    }
    case kOpGetDeviceInfo: {
        // Built in buffers sized at construction: the loop thread also answers
        // GetAudioData and does not allocate while serving.
        DeviceInfoPayload info;
        fillDeviceInfo(info, formatScratch);
        std::uint8_t* payload = payloadScratch.data();
        std::memcpy(payload, &info, sizeof info);
        if (!formatScratch.empty())
            std::memcpy(payload + sizeof info, formatScratch.data(), formatScratch.size() * sizeof(FormatEntry));
        // The reply length follows the entries actually filled: with 3 formats it is sizeof info +
        // 3 * sizeof(FormatEntry).
        reply(session, request, kIOReturnSuccess, payload, sizeof info + formatScratch.size() * sizeof(FormatEntry));
        break;
    }
    case kOpSetFormat:
        reply(session, request, setFormat(request.values[0], request.values[1]));
        break;
    case kOpSetVolume:
        reply(session, request, setControl(family::AudioControl::Kind::level, std::int32_t(request.values[0]), false));
        break;
    case kOpSetVolumeDecibels:
        reply(session, request, setControl(family::AudioControl::Kind::level, std::int32_t(request.values[0]), true));
        break;
    case kOpSetMute:
        // Values above 1 are refused before they reach the toggle control.
        reply(session, request,
              request.values[0] > 1 ? kIOReturnBadArgument : setControl(family::AudioControl::Kind::toggle, std::int32_t(request.values[0]), false));
        break;
    case kOpStartIO:
    case kOpStopIO: {
        auto* current = engine();
        if (current == nullptr) {
            reply(session, request, kIOReturnNoDevice);
            break;
        }
        // The flag is recorded even when starting fails, so StartIO reports an error if the engine
        // did not reach running. StopIO always succeeds.
        session.ioStarted = request.operation == kOpStartIO;
        updateEngineRunning();
        const bool running = current->getState() == family::EngineState::running;
        reply(session, request, session.ioStarted && !running ? kIOReturnError : kIOReturnSuccess);
        break;
    }
    case kOpGetDefaultOutput: {
        TextPayload text{};
        copyText(text.text, sizeof text.text, defaultOutput);
        reply(session, request, kIOReturnSuccess, &text, sizeof text);
        break;
    }
    case kOpSetDefaultOutput:
        // The text must be terminated within its field. The requester gets its reply before the
        // change notification, which goes out only when the value really changes.
        if (!validIdentifier(request.text, sizeof request.text)) {
            reply(session, request, kIOReturnBadArgument);
            break;
        }
        if (defaultOutput != request.text) {
            defaultOutput = request.text;
            reply(session, request, kIOReturnSuccess);
            notify(kEventDefaultOutputChanged);
        } else {
            reply(session, request, kIOReturnSuccess);
        }
        break;
    case kOpOpenStream: {
        StreamPayload payload{};
        int handed[2] = {-1, -1};
        const IOReturn result = openStream(session, request.values[0], payload, handed);
        if (result != kIOReturnSuccess) {
            reply(session, request, result);
            break;
        }
        // Built here instead of through reply() because the reply also passes the stream's memfd
        // and eventfd. The daemon keeps its own copies of both in the slot.
        const ServiceReplyHeader header{kServiceReply, request.operation, request.sequence, kIOReturnSuccess};
        std::uint8_t message[sizeof header + sizeof payload];
        std::memcpy(message, &header, sizeof header);
        std::memcpy(message + sizeof header, &payload, sizeof payload);
        if (driver::sendDatagram(session.fd, message, sizeof message, handed, 2, MSG_DONTWAIT) != ssize_t(sizeof message))
            session.broken = true;
        break;
    }
    case kOpStartStream:
    case kOpStopStream:
    case kOpCloseStream: {
        // Only a stream owned by the requesting session is found; another session's id gets
        // NotFound.
        PlaybackStream* stream = findStream(session, request.values[0]);
        if (stream == nullptr) {
            reply(session, request, kIOReturnNotFound);
            break;
        }
        IOReturn result = kIOReturnSuccess;
        if (request.operation == kOpStartStream) {
            // A stream whose status is no longer kStreamOk, such as an invalidated one, cannot be
            // started. hasStarted records that it ever played, which releaseRate checks.
            if (stream->header->status.load(std::memory_order_relaxed) != kStreamOk || engine() == nullptr)
                result = kIOReturnNotReady;
            else
                stream->started = stream->hasStarted = true;
        } else if (request.operation == kOpStopStream) {
            // Pending frames are dropped, so a later start does not play stale audio, and any rate
            // hold obtained through this stream is released.
            stream->started = false;
            discardPending(*stream);
            releaseRate(*stream);
        } else {
            closeStream(*stream);
        }
        updateEngineRunning();
        // A start is reported as successful only if the engine is actually running after the
        // recompute.
        if (result == kIOReturnSuccess && request.operation == kOpStartStream && engine()->getState() != family::EngineState::running)
            result = kIOReturnError;
        reply(session, request, result);
        break;
    }
    case kOpSubscribe:
        // Replaces the previous mask; bits outside kEventMaskAll are dropped.
        session.eventMask = request.values[0] & kEventMaskAll;
        reply(session, request, kIOReturnSuccess);
        break;
    case kOpSetFollowSources:
        if (request.values[0] > 1) {
            reply(session, request, kIOReturnBadArgument);
            break;
        }
        // Turning following off clears every session's rate hold; followSource then answers
        // Unsupported.
        followSources = request.values[0] == 1;
        if (!followSources)
            for (auto& other : sessions)
                other->holdsRate = false;
        reply(session, request, kIOReturnSuccess);
        break;
    case kOpFollowSource:
        reply(session, request, followSource(session, request.values[0], request.values[1]));
        break;
    default:
        reply(session, request, kIOReturnUnsupported);
        break;
    }
    return !session.broken;
}

// Acts only when presence actually flips. On appearance the mix buffer holds the whole engine
// buffer at kMaxChannels channels, for example 512 × kMaxChannels floats for a 512-frame buffer,
// so any accepted channel count fits. On disappearance the clock stops, every session's I/O flag
// is cleared and all streams are invalidated.
void DeviceService::audioEnginesChanged(family::AudioDevice&)
{
    const bool present = !device.getAudioEngines().empty();
    if (present == devicePresent)
        return;
    devicePresent = present;
    if (present) {
        auto* appeared = device.getAudioEngines().front();
        appeared->setOutputMixer(this);
        mixBuffer.assign(std::size_t(appeared->getNumSampleFramesPerBuffer()) * kMaxChannels, 0.0f);
    } else {
        clock.engineStopped();
        for (auto& session : sessions)
            session->ioStarted = false;
        invalidateStreams();
    }
    notify(present ? kEventDeviceAppeared : kEventDeviceGone);
}

// The clock runs only while the current engine is the one that changed and it is running; every
// other case stops it. The notification carries 1 for running and 0 otherwise.
void DeviceService::audioEngineStateChanged(family::AudioEngine& changed)
{
    auto* current = engine();
    if (current != nullptr && current == &changed && changed.getState() == family::EngineState::running)
        clock.engineStarted(*current, FreeRunningClock::now());
    else
        clock.engineStopped();
    notify(kEventRunningChanged, changed.getState() == family::EngineState::running ? 1 : 0);
}

// Every ring was laid out for the old rate and channel count, so all of them are invalidated. The
// notification carries the new rate and channel count.
void DeviceService::streamFormatChanged(family::AudioEngine& changed, family::AudioStream& stream)
{
    invalidateStreams();
    notify(kEventFormatChanged, changed.getSampleRate().whole, stream.getFormat().numChannels);
}

// The same invalidation applies, followed by a format notification when output stream 1 exists.
void DeviceService::availableFormatsChanged(family::AudioEngine& changed)
{
    invalidateStreams();
    notify(kEventFormatsChanged);
    if (auto* stream = changed.getAudioStream(family::StreamDirection::output, 1))
        notify(kEventFormatChanged, changed.getSampleRate().whole, stream->getFormat().numChannels);
}

// A level control reports its raw value and its decibels, both cast to uint32; any other control
// is reported as mute.
void DeviceService::controlValueChanged(family::AudioControl& control)
{
    if (auto* level = dynamic_cast<family::LevelControl*>(&control))
        notify(kEventVolumeChanged, std::uint32_t(level->getValue()), std::uint32_t(level->decibelsForValue(level->getValue())));
    else
        notify(kEventMuteChanged, std::uint32_t(control.getValue()));
}

// --- Playback streams ----------------------------------------------------------------

IOReturn DeviceService::openStream(Session& session, std::uint32_t requestedCapacity, StreamPayload& payload, int descriptors[2])
{
    // Capacity is bounded above by kMaxStreamCapacityFrames. The slot is the first free entry of
    // the fixed streams array, and each session may hold at most kMaxStreamsPerSession open
    // streams.
    if (requestedCapacity > kMaxStreamCapacityFrames)
        return kIOReturnBadArgument;
    auto* current = engine();
    if (current == nullptr)
        return kIOReturnNoDevice;
    auto* outputStream = current->getAudioStream(family::StreamDirection::output, 1);
    if (outputStream == nullptr)
        return kIOReturnInternalError;
    std::uint32_t owned = 0;
    PlaybackStream* slot = nullptr;
    for (auto& stream : streams) {
        if (stream.open && stream.owner == &session)
            ++owned;
        if (!stream.open && slot == nullptr)
            slot = &stream;
    }
    if (slot == nullptr || owned >= kMaxStreamsPerSession)
        return kIOReturnNoResources;

    const std::uint32_t channels = outputStream->getFormat().numChannels;
    // Never below the default: a client that asks for less still gets room for a whole buffer.
    const std::uint32_t capacity = std::max(requestedCapacity, kStreamCapacityFrames);
    // The data follows the header at kStreamDataOffset. For example, 4096 frames of 2 channels add
    // 4096 × 2 × 4 = 32768 bytes.
    const std::size_t size = kStreamDataOffset + std::size_t(capacity) * channels * sizeof(float);
    PlaybackStream stream;
    stream.memfd = memfd_create("tavro-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    stream.eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Sealing against shrink and grow keeps the client from resizing the memory under the daemon's
    // mapping; F_SEAL_SEAL stops the seals from being removed.
    bool ready = stream.memfd >= 0 && stream.eventFd >= 0 && fchmod(stream.memfd, 0600) == 0 && ftruncate(stream.memfd, off_t(size)) == 0 &&
                 fcntl(stream.memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    if (ready) {
        stream.mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, stream.memfd, 0);
        ready = stream.mapping != MAP_FAILED;
        if (!ready)
            stream.mapping = nullptr;
    }
    // Releases whichever descriptors were created, so a failed open leaves the slot free and
    // nothing open.
    if (!ready) {
        if (stream.memfd >= 0)
            close(stream.memfd);
        if (stream.eventFd >= 0)
            close(stream.eventFd);
        return kIOReturnNoMemory;
    }
    (void)mlock(stream.mapping, size);
    stream.mappingSize = size;
    // The header is constructed in the shared memory, so its counters start from its initial
    // values before the client maps it.
    stream.header = new (stream.mapping) StreamRingHeader();
    stream.header->magic = kStreamRingMagic;
    stream.header->sampleRate = current->getSampleRate().whole;
    stream.header->channels = channels;
    stream.header->capacityFrames = capacity;
    stream.header->dataOffset = kStreamDataOffset;
    stream.frames = reinterpret_cast<float*>(static_cast<std::uint8_t*>(stream.mapping) + kStreamDataOffset);
    stream.channels = channels;
    stream.sampleRate = stream.header->sampleRate;
    stream.capacity = capacity;
    // Ids increase with each open, so a closed stream's id is not handed out again.
    stream.id = nextStreamId++;
    stream.owner = &session;
    stream.open = true;
    *slot = stream;

    // Reports the sizes the daemon chose, which may exceed the capacity the client asked for.
    payload = {slot->id, slot->sampleRate, slot->channels, slot->capacity, std::uint32_t(size)};
    descriptors[0] = slot->memfd;
    descriptors[1] = slot->eventFd;
    return kIOReturnSuccess;
}

DeviceService::PlaybackStream* DeviceService::findStream(Session& session, std::uint32_t id)
{
    for (auto& stream : streams)
        if (stream.open && stream.owner == &session && stream.id == id)
            return &stream;
    return nullptr;
}

void DeviceService::discardPending(PlaybackStream& stream)
{
    // Moving the read cursor to the writer's position drops the pending frames. The eventfd write
    // wakes a client that is waiting for space.
    stream.readFrames = stream.header->writeFrames.load(std::memory_order_acquire);
    stream.header->readFrames.store(stream.readFrames, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!write(stream.eventFd, &one, sizeof one);
}

// The checks run in order: device present, stream owned by the caller, following enabled, rate
// offered at the current channel count, no other session with I/O or a rate hold, and no other
// stream started or holding unplayed frames. Only then is the rate changed, and only if it
// differs, before the hold is granted.
IOReturn DeviceService::followSource(Session& session, std::uint32_t streamId, std::uint32_t rate)
{
    auto* current = engine();
    if (current == nullptr)
        return kIOReturnNoDevice;
    if (findStream(session, streamId) == nullptr)
        return kIOReturnNotFound;
    if (!followSources)
        return kIOReturnUnsupported;
    auto* outputStream = current->getAudioStream(family::StreamDirection::output, 1);
    if (outputStream == nullptr)
        return kIOReturnInternalError;
    const auto& available = outputStream->getAvailableFormats();
    const bool offered = std::any_of(available.begin(), available.end(), [&](const auto& entry) {
        return entry.format.numChannels == current->getCurrentChannels() && entry.minimumRate.whole <= rate && rate <= entry.maximumRate.whole;
    });
    if (!offered)
        return kIOReturnInvalid;
    for (const auto& other : sessions)
        if (other.get() != &session && (other->ioStarted || other->holdsRate))
            return kIOReturnBusy;
    // Any other stream that plays, the same client's too (an application with two PCMs open).
    for (const auto& stream : streams)
        if (stream.open && stream.id != streamId &&
            (stream.started || stream.header->writeFrames.load(std::memory_order_acquire) != stream.readFrames))
            return kIOReturnBusy;
    if (current->getSampleRate().whole != rate) {
        // Every stream is invalidated, the caller's too: nothing has been played from any of them.
        const IOReturn result = setFormat(rate, current->getCurrentChannels());
        if (result != kIOReturnSuccess)
            return result;
    }
    session.holdsRate = true;
    return kIOReturnSuccess;
}

// Only a stream that has ever started drops its owner's hold. Closing the caller's never-started
// stream, invalidated by the rate change, leaves the hold in place.
void DeviceService::releaseRate(PlaybackStream& stream)
{
    if (stream.hasStarted && stream.owner != nullptr)
        stream.owner->holdsRate = false;
}

// The status is set and the eventfd signalled before the daemon unmaps, so a waiting client wakes
// and reads the status through its own mapping. Resetting the slot clears open, so the slot can be
// reused.
void DeviceService::closeStream(PlaybackStream& stream)
{
    if (!stream.open)
        return;
    releaseRate(stream);
    stream.header->status.store(kStreamInvalidated, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!write(stream.eventFd, &one, sizeof one);
    munlock(stream.mapping, stream.mappingSize);
    munmap(stream.mapping, stream.mappingSize);
    close(stream.memfd);
    close(stream.eventFd);
    stream = PlaybackStream{};
}

// Streams that are already invalidated are skipped, so each owner is notified once per stream. The
// engine is recomputed only if some stream changed.
void DeviceService::invalidateStreams()
{
    bool any = false;
    for (auto& stream : streams) {
        if (!stream.open || stream.header->status.load(std::memory_order_relaxed) == kStreamInvalidated)
            continue;
        any = true;
        stream.started = false;
        stream.header->status.store(kStreamInvalidated, std::memory_order_release);
        const std::uint64_t one = 1;
        (void)!write(stream.eventFd, &one, sizeof one);
        const ServiceNotification notification{kServiceNotification, kEventStreamInvalidated, {stream.id, 0, 0, 0}};
        (void)::send(stream.owner->fd, &notification, sizeof notification, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (any)
        updateEngineRunning();
}

// mixBlock only sets flags; the message is printed here, once per burst of non-finite samples.
void DeviceService::reportWarnings()
{
    if (!warningsPending)
        return;
    warningsPending = false;
    for (auto& stream : streams)
        if (stream.open && stream.warnPending) {
            stream.warnPending = false;
            std::fprintf(stderr, "TavroAudioProcessor: WARN: stream %u (process %d) plays samples that are not finite; mixed as silence (%u so far)\n",
                         stream.id, int(stream.owner->peer.pid), stream.nonFinite);
        }
}

// Passes the largest backlog among started streams, each clamped to its capacity. For example,
// backlogs of 500 and 200 frames give held 500. The unsigned difference survives counter wrap:
// write 5 against read 4294967290 gives 11.
void DeviceService::clockExpired()
{
    auto* current = engine();
    if (current == nullptr) {
        clock.engineStopped();
        return;
    }
    std::uint32_t held = 0;
    for (const auto& stream : streams) {
        if (!stream.open || !stream.started)
            continue;
        std::uint32_t available = stream.header->writeFrames.load(std::memory_order_acquire) - stream.readFrames;
        if (available > stream.capacity)
            available = stream.capacity;
        if (available > held)
            held = available;
    }
    clock.expired(*current, FreeRunningClock::now(), held);
}

std::uint32_t DeviceService::openStreamCount() const
{
    return std::uint32_t(std::count_if(std::begin(streams), std::end(streams), [](const auto& stream) { return stream.open; }));
}

// Returns 0 for an id that is not open.
std::uint32_t DeviceService::streamUnderruns(std::uint32_t streamId) const
{
    for (const auto& stream : streams)
        if (stream.open && stream.id == streamId)
            return stream.underruns;
    return 0;
}

// Mixes only for the current engine, and only when the requested frames at the engine's channel
// count fit in mixBuffer. The mix is interleaved and starts at firstSampleFrame.
void DeviceService::mixBlock(family::AudioEngine& target, std::uint32_t firstSampleFrame, std::uint32_t numSampleFrames) noexcept
{
    auto* current = device.getEngine();
    if (current != &target || mixBuffer.empty())
        return;
    const std::uint32_t channels = current->getCurrentChannels();
    auto* outputStream = current->getAudioStream(family::StreamDirection::output, 1);
    if (outputStream == nullptr || channels == 0 || channels > kMaxChannels ||
        std::size_t(firstSampleFrame + numSampleFrames) * channels > mixBuffer.size())
        return;
    float* mix = mixBuffer.data() + std::size_t(firstSampleFrame) * channels;
    std::fill(mix, mix + std::size_t(numSampleFrames) * channels, 0.0f);

    for (auto& stream : streams) {
        if (!stream.open || !stream.started)
            continue;
        // writeFrames is the client's; everything else the daemon keeps itself.
        const std::uint32_t written = stream.header->writeFrames.load(std::memory_order_acquire);
        std::uint32_t available = written - stream.readFrames;
        // The unsigned difference also covers counter wrap.
        if (available > stream.capacity)
            available = stream.capacity;  // a client that overran its ring gets what the ring holds
        const std::uint32_t frames = available < numSampleFrames ? available : numSampleFrames;
        // Extra stream channels are dropped, and missing ones stay silent: a mono stream into two
        // channels fills only the first.
        const std::uint32_t shared = stream.channels < channels ? stream.channels : channels;
        std::uint32_t nonFinite = 0;
        for (std::uint32_t f = 0; f < frames; ++f) {
            // Ring positions wrap by capacity: read position 4090 plus frame 10 in a 4096-frame
            // ring reads frame 4.
            const float* source = stream.frames + std::size_t((stream.readFrames + f) % stream.capacity) * stream.channels;
            float* target = mix + std::size_t(f) * channels;
            for (std::uint32_t c = 0; c < shared; ++c) {
                // One client's NaN must not reach the others (nor the controller's filters).
                const float sample = source[c];
                if (std::isfinite(sample))
                    target[c] += sample;
                else
                    ++nonFinite;
            }
        }
        if (nonFinite > 0) {
            stream.nonFinite += nonFinite;
            stream.header->nonFiniteSamples.store(stream.nonFinite, std::memory_order_relaxed);
            // Only the first block of a run of blocks that hold non-finite samples queues a
            // warning; a clean block ends the run.
            if (!stream.nonFiniteBurst)
                stream.warnPending = warningsPending = true;
        }
        stream.nonFiniteBurst = nonFinite > 0;
        // Each block the stream cannot fill counts as one underrun.
        if (frames < numSampleFrames) {
            ++stream.underruns;
            stream.header->underruns.store(stream.underruns, std::memory_order_relaxed);
        }
        // Publishing readFrames and signalling the eventfd tells the client how much room it has.
        stream.readFrames += frames;
        stream.header->readFrames.store(stream.readFrames, std::memory_order_release);
        const std::uint64_t one = 1;
        (void)!write(stream.eventFd, &one, sizeof one);
    }

    // The clipping format takes the engine's current channel count, which matches the mix layout.
    family::StreamFormat format = outputStream->getFormat();
    format.numChannels = channels;
    current->clipOutputSamples(mixBuffer.data(), outputStream->getSampleBuffer(), firstSampleFrame, numSampleFrames, &format, outputStream);
}

}  // namespace tavro::daemon
