// libasound_module_pcm_tavro.so: the ALSA I/O plugin through which ALSA
// applications play to the virtual device. It opens a playback stream of the
// device service (FLOAT_LE in the device's channel count, 512-frame periods;
// the configuration wraps it in "plug" for other sample formats and channel
// counts, which plug converts exactly), copies what the application writes
// into the stream's ring, and reports as its position the frames the daemon
// consumed. Its poll descriptors are the stream's wake descriptor, signalled
// whenever the daemon consumed a block, and the service connection, whose
// hang-up says that the daemon ended: the PCM is then disconnected and the
// application's next call fails (-ENODEV) at once.
//
// Rates: the plugin takes any rate. When the application's rate is not the
// device's, the plugin first asks the device to follow it (the device takes
// the rate when it offers it and nobody else plays, before the application's
// first sample); otherwise it converts to the device's rate itself with
// RateConverter, so plug never converts a rate.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "RateConverter.h"
#include "tavro/driver/PlaybackStream.h"

namespace {

using namespace tavro;

// Application rates the plugin takes (the converter handles any ratio; the
// ring is sized for the application's buffer at the lowest one).
constexpr unsigned kMinimumRate = 8000;
constexpr unsigned kMaximumRate = 384000;
// The application's buffer: 2 to 16 periods of 512 frames.
constexpr unsigned kPeriodFrames = 512;
constexpr unsigned kMaximumBufferFrames = service::kStreamCapacityFrames;
// Converter output written into the ring per step.
constexpr std::size_t kConvertedFrames = 2048;

struct TavroPcm {
    snd_pcm_ioplug_t io{};
    driver::DeviceServiceClient service;
    driver::PlaybackStream stream;
    unsigned channels = 0;  // the device's channel count when the PCM was opened
    snd_pcm_uframes_t boundary = 0;
    std::uint32_t lastConsumed = 0;  // the daemon's count at prepare (same rate: updated as it goes)
    std::uint64_t position = 0;      // frames consumed since prepare (same rate)

    // While the application's rate is not the device's.
    alsa::RateConverter converter;
    std::vector<float> converted;  // kConvertedFrames frames of converter output
    std::uint64_t accepted = 0;    // application frames taken since prepare
    std::uint64_t played = 0;      // application frames reported as played since prepare
    bool flushed = false;          // the converter's tail is in the ring (draining)

    bool converting() const { return converter.isSetUp(); }
};

TavroPcm* self(snd_pcm_ioplug_t* io)
{
    return static_cast<TavroPcm*>(io->private_data);
}

// The daemon ended: the PCM is disconnected for good.
bool daemonGone(snd_pcm_ioplug_t* io)
{
    if (!self(io)->stream.serviceGone())
        return false;
    if (io->state != SND_PCM_STATE_DISCONNECTED)
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    return true;
}

// Application frames still on their way: in the ring and in the converter.
std::uint64_t framesInFlight(const TavroPcm* pcm)
{
    const double deviceFrames = double(pcm->stream.pending()) + pcm->converter.delay();
    return std::uint64_t(std::ceil(deviceFrames * pcm->converter.inputRate() / pcm->converter.outputRate() - 1e-9));
}

// Application frames played so far when converting (never decreasing).
std::uint64_t convertedPosition(TavroPcm* pcm)
{
    std::uint64_t now = 0;
    if (pcm->flushed && pcm->stream.pending() == 0) {
        now = pcm->accepted;
    } else if (pcm->stream.consumed() != pcm->lastConsumed) {  // nothing plays before the daemon took something
        const std::uint64_t inFlight = framesInFlight(pcm);
        now = pcm->accepted > inFlight ? pcm->accepted - inFlight : 0;
    }
    pcm->played = std::max(pcm->played, std::min(now, pcm->accepted));
    return pcm->played;
}

// Moves the converter's tail into the ring while the application drains.
void flushConverter(TavroPcm* pcm)
{
    while (!pcm->flushed) {
        const std::size_t room = std::min<std::size_t>(pcm->stream.room(), kConvertedFrames);
        if (room == 0)
            return;
        const std::size_t written = pcm->converter.flush(pcm->converted.data(), room);
        pcm->stream.write(pcm->converted.data(), std::uint32_t(written));
        if (written == 0)
            pcm->flushed = true;
    }
}

// (Re)opens the stream for the application's rate: asks the device to follow
// it, else converts. Called from hw_params and when a prepare finds the stream
// invalidated (the device's format changed or it went away and came back).
int configure(TavroPcm* pcm, snd_pcm_ioplug_t* io)
{
    pcm->converter.release();
    const unsigned rate = io->rate;
    bool asked = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (pcm->stream.invalidated() && pcm->stream.open(pcm->service) != kIOReturnSuccess) {
            SNDERR("tavro: the virtual device is gone");
            return -ENODEV;
        }
        if (pcm->stream.channels != pcm->channels) {
            SNDERR("tavro: the virtual device now plays %u channels; open it again", pcm->stream.channels);
            return -ENODEV;
        }
        // The switch happens before anything plays; the stream opened at the
        // old rate is invalidated by it.
        if (rate != pcm->stream.sampleRate && !asked) {
            asked = true;
            if (pcm->stream.followSource(rate) == kIOReturnSuccess) {
                pcm->stream.close();
                continue;
            }
        }
        // The ring holds the application's whole buffer, converted.
        const std::uint64_t needed =
            rate == pcm->stream.sampleRate
                ? std::uint64_t(io->buffer_size)
                : std::uint64_t(std::ceil(double(io->buffer_size) * pcm->stream.sampleRate / rate)) + 2 * kConvertedFrames;
        if (needed > service::kMaxStreamCapacityFrames)
            return -EINVAL;
        if (pcm->stream.capacity < needed) {
            if (pcm->stream.open(pcm->service, std::uint32_t(needed)) != kIOReturnSuccess) {
                SNDERR("tavro: the virtual device refused a playback stream");
                return -ENODEV;
            }
            continue;  // check the format of the new stream again
        }
        if (rate != pcm->stream.sampleRate) {
            if (!pcm->converter.setUp(rate, pcm->stream.sampleRate, pcm->channels)) {
                SNDERR("tavro: cannot convert %u Hz to %u Hz", rate, pcm->stream.sampleRate);
                return -EINVAL;
            }
            pcm->converted.assign(kConvertedFrames * pcm->channels, 0.0f);
        }
        return 0;
    }
    SNDERR("tavro: the virtual device keeps changing its format");
    return -EBUSY;
}

int tavroStart(snd_pcm_ioplug_t* io)
{
    TavroPcm* pcm = self(io);
    if (daemonGone(io))
        return -ENODEV;
    if (pcm->stream.invalidated())
        return -EPIPE;
    return pcm->stream.start() == kIOReturnSuccess ? 0 : -EIO;
}

int tavroStop(snd_pcm_ioplug_t* io)
{
    self(io)->stream.stop();
    return 0;
}

snd_pcm_sframes_t tavroPointer(snd_pcm_ioplug_t* io)
{
    TavroPcm* pcm = self(io);
    if (daemonGone(io))
        return -ENODEV;
    // The device's format changed or it went away: an xrun, so that the
    // application prepares again (and learns then whether it still can play).
    if (pcm->stream.invalidated())
        return -EPIPE;
    std::uint64_t position;
    if (pcm->converting()) {
        if (io->state == SND_PCM_STATE_DRAINING)
            flushConverter(pcm);
        position = convertedPosition(pcm);
    } else {
        const std::uint32_t consumed = pcm->stream.consumed();
        pcm->position += std::uint32_t(consumed - pcm->lastConsumed);
        pcm->lastConsumed = consumed;
        position = pcm->position;
    }
    // With SND_PCM_IOPLUG_FLAG_BOUNDARY_WA the position runs up to the boundary,
    // so a client that stalls longer than a buffer still sees the right distance.
    return snd_pcm_sframes_t(pcm->boundary != 0 ? position % pcm->boundary : position % io->buffer_size);
}

snd_pcm_sframes_t tavroTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t size)
{
    TavroPcm* pcm = self(io);
    if (daemonGone(io))
        return -ENODEV;
    if (pcm->stream.invalidated())
        return -EPIPE;
    const auto* frames = reinterpret_cast<const float*>(static_cast<const char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8);
    if (!pcm->converting())
        return snd_pcm_sframes_t(pcm->stream.write(frames, std::uint32_t(size)));

    // The ring has room for the whole buffer once converted (configure sized
    // it), so everything the application may write goes in at once.
    std::size_t taken = 0;
    while (taken < size) {
        const std::size_t room = std::min<std::size_t>(pcm->stream.room(), kConvertedFrames);
        std::size_t used = 0;
        const std::size_t written =
            pcm->converter.process(frames + taken * pcm->channels, size - taken, used, pcm->converted.data(), room);
        pcm->stream.write(pcm->converted.data(), std::uint32_t(written));
        taken += used;
        if (used == 0 && written == 0)
            break;
    }
    pcm->accepted += taken;
    return snd_pcm_sframes_t(taken);
}

int tavroPrepare(snd_pcm_ioplug_t* io)
{
    TavroPcm* pcm = self(io);
    if (daemonGone(io)) {
        SNDERR("tavro: the TavroAudioProcessor daemon ended");
        return -ENODEV;
    }
    if (pcm->stream.invalidated() || !pcm->stream.isOpen()) {
        if (const int error = configure(pcm, io); error < 0)
            return error;
    }
    pcm->stream.stop();  // frames of an earlier run are dropped
    pcm->stream.clearWake();
    pcm->lastConsumed = pcm->stream.consumed();
    pcm->position = 0;
    pcm->converter.reset();
    pcm->accepted = pcm->played = 0;
    pcm->flushed = false;
    snd_pcm_sw_params_t* software;
    snd_pcm_sw_params_alloca(&software);
    pcm->boundary = 0;
    if (snd_pcm_sw_params_current(io->pcm, software) == 0)
        snd_pcm_sw_params_get_boundary(software, &pcm->boundary);
    return 0;
}

int tavroHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    TavroPcm* pcm = self(io);
    if (io->channels != pcm->channels || io->format != SND_PCM_FORMAT_FLOAT_LE)
        return -EINVAL;
    return configure(pcm, io);
}

int tavroPollCount(snd_pcm_ioplug_t*)
{
    return 2;
}

int tavroPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned int space)
{
    if (space < 2)
        return -EINVAL;
    descriptors[0].fd = self(io)->stream.wakeDescriptor();
    descriptors[0].events = POLLIN;
    descriptors[0].revents = 0;
    // Watched for its hang-up only.
    descriptors[1].fd = self(io)->service.socket();
    descriptors[1].events = 0;
    descriptors[1].revents = 0;
    return 2;
}

int tavroPollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents)
{
    TavroPcm* pcm = self(io);
    pcm->stream.clearWake();
    if (daemonGone(io)) {
        *revents = POLLOUT | POLLERR;
        return 0;
    }
    if (pcm->stream.invalidated()) {
        *revents = POLLOUT | POLLERR;
        return 0;
    }
    // Room as the plugin counts it: what was written and not yet played.
    const snd_pcm_uframes_t pending =
        pcm->converting() ? snd_pcm_uframes_t(pcm->accepted - convertedPosition(pcm)) : pcm->stream.pending();
    const snd_pcm_uframes_t room = io->buffer_size > pending ? io->buffer_size - pending : 0;
    *revents = room >= io->period_size ? POLLOUT : 0;
    return 0;
}

int tavroDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay)
{
    TavroPcm* pcm = self(io);
    *delay = snd_pcm_sframes_t(pcm->converting() ? framesInFlight(pcm) : pcm->stream.pending());
    return 0;
}

int tavroClose(snd_pcm_ioplug_t* io)
{
    delete self(io);
    return 0;
}

const snd_pcm_ioplug_callback_t* callbacks()
{
    static snd_pcm_ioplug_callback_t table = [] {
        snd_pcm_ioplug_callback_t c{};
        c.start = tavroStart;
        c.stop = tavroStop;
        c.pointer = tavroPointer;
        c.transfer = tavroTransfer;
        c.close = tavroClose;
        c.hw_params = tavroHwParams;
        c.prepare = tavroPrepare;
        c.poll_descriptors_count = tavroPollCount;
        c.poll_descriptors = tavroPollDescriptors;
        c.poll_revents = tavroPollRevents;
        c.delay = tavroDelay;
        return c;
    }();
    return &table;
}

int openTavro(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t direction, int mode)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        SNDERR("tavro: unknown field %s", id);
        return -EINVAL;
    }
    if (direction != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("tavro: the virtual device only plays");
        return -EINVAL;
    }
    auto* pcm = new (std::nothrow) TavroPcm;
    if (pcm == nullptr)
        return -ENOMEM;
    if (pcm->service.connect() != kIOReturnSuccess) {
        SNDERR("tavro: the TavroAudioProcessor daemon is not running");
        delete pcm;
        return -ENODEV;
    }
    driver::DeviceInfo info;
    if (pcm->service.getDeviceInfo(info) != kIOReturnSuccess || info.device.present == 0) {
        SNDERR("tavro: the virtual device does not exist (is the controller running?)");
        delete pcm;
        return -ENODEV;
    }
    if (pcm->stream.open(pcm->service) != kIOReturnSuccess) {
        SNDERR("tavro: the virtual device refused a playback stream");
        delete pcm;
        return -ENODEV;
    }
    const unsigned int channels = pcm->stream.channels;
    pcm->channels = channels;
    const unsigned int periodBytes = kPeriodFrames * channels * 4;
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "Tavro Audio Processor";
    pcm->io.callback = callbacks();
    pcm->io.private_data = pcm;
    pcm->io.poll_fd = pcm->stream.wakeDescriptor();
    pcm->io.poll_events = POLLIN;
    pcm->io.mmap_rw = 0;
    pcm->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int error = snd_pcm_ioplug_create(&pcm->io, name, direction, mode);
    if (error < 0) {
        delete pcm;
        return error;
    }
    // plug's converters reach their slave through mmap; ioplug emulates it and calls transfer.
    static const unsigned int accessList[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formatList[] = {SND_PCM_FORMAT_FLOAT_LE};
    if ((error = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_ACCESS, 2, accessList)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formatList)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_CHANNELS, channels, channels)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_RATE, kMinimumRate, kMaximumRate)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, periodBytes, periodBytes)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * periodBytes,
                                                 kMaximumBufferFrames * channels * 4)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIODS, 2, kMaximumBufferFrames / kPeriodFrames)) < 0) {
        snd_pcm_ioplug_delete(&pcm->io);  // runs tavroClose, which frees pcm
        return error;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {
SND_PCM_PLUGIN_DEFINE_FUNC(tavro)
{
    (void)root;
    return openTavro(pcmp, name, conf, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(tavro)
}
#pragma GCC visibility pop
