// libasound_module_pcm_tavro.so: the ALSA I/O plugin through which ALSA
// applications play to the virtual device. It opens a playback stream of the
// device service in the device's current format (FLOAT_LE, 512-frame periods;
// the configuration wraps it in "plug" for everything else), copies what the
// application writes into the stream's ring, and reports as its position the
// frames the daemon consumed. Its poll descriptors are the stream's wake
// descriptor, signalled whenever the daemon consumed a block, and the service
// connection, whose hang-up says that the daemon ended: the PCM is then
// disconnected and the application's next call fails (-ENODEV) at once.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "tavro/driver/PlaybackStream.h"

namespace {

using namespace tavro;

struct TavroPcm {
    snd_pcm_ioplug_t io{};
    driver::DeviceServiceClient service;
    driver::PlaybackStream stream;
    snd_pcm_uframes_t boundary = 0;
    std::uint32_t lastConsumed = 0;
    std::uint64_t position = 0;  // frames consumed since prepare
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
    const std::uint32_t consumed = pcm->stream.consumed();
    pcm->position += std::uint32_t(consumed - pcm->lastConsumed);
    pcm->lastConsumed = consumed;
    // With SND_PCM_IOPLUG_FLAG_BOUNDARY_WA the position runs up to the boundary,
    // so a client that stalls longer than a buffer still sees the right distance.
    return snd_pcm_sframes_t(pcm->boundary != 0 ? pcm->position % pcm->boundary : pcm->position % io->buffer_size);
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
    return snd_pcm_sframes_t(pcm->stream.write(frames, std::uint32_t(size)));
}

int tavroPrepare(snd_pcm_ioplug_t* io)
{
    TavroPcm* pcm = self(io);
    if (daemonGone(io)) {
        SNDERR("tavro: the TavroAudioProcessor daemon ended");
        return -ENODEV;
    }
    if (pcm->stream.invalidated()) {
        pcm->stream.close();
        if (pcm->stream.open(pcm->service) != kIOReturnSuccess) {
            SNDERR("tavro: the virtual device is gone");
            return -ENODEV;
        }
        if (pcm->stream.channels != io->channels || pcm->stream.sampleRate != io->rate) {
            SNDERR("tavro: the virtual device now plays %u Hz, %u channels; open it again", pcm->stream.sampleRate, pcm->stream.channels);
            return -ENODEV;
        }
    }
    pcm->stream.stop();  // frames of an earlier run are dropped
    pcm->stream.clearWake();
    pcm->lastConsumed = pcm->stream.consumed();
    pcm->position = 0;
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
    if (io->channels != pcm->stream.channels || io->rate != pcm->stream.sampleRate || io->format != SND_PCM_FORMAT_FLOAT_LE)
        return -EINVAL;
    return 0;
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
    // Room as the plugin counts it: what was written and not yet consumed.
    const snd_pcm_uframes_t pending = pcm->stream.pending();
    const snd_pcm_uframes_t room = io->buffer_size > pending ? io->buffer_size - pending : 0;
    *revents = room >= io->period_size ? POLLOUT : 0;
    return 0;
}

int tavroDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay)
{
    *delay = snd_pcm_sframes_t(self(io)->stream.pending());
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
    const unsigned int periodBytes = 512 * channels * 4;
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
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_RATE, pcm->stream.sampleRate, pcm->stream.sampleRate)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, periodBytes, periodBytes)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * periodBytes,
                                                 pcm->stream.capacity * channels * 4)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIODS, 2, pcm->stream.capacity / 512)) < 0) {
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
