// Rate conversion for applications the virtual device does not follow: the
// plugin's converter (RateConverter: libsoxr, very high quality) against the
// converters alsa-lib's "plug" offers (its linear default and, from Debian's
// libasound2-plugins, samplerate_best, speexrate_best, lavrate_higher; plug
// hands these 16-bit samples, as its dump shows: "Linear Integer <-> Linear
// Float conversion PCM (S16_LE)" in front of the rate conversion).
//
// Each converts 2 s of a 15 kHz sine at -6 dBFS from 44.1 to 48 kHz, stereo,
// in 512-frame writes as an application would. Counters (measured once, in
// float64, outside the timing): THD+N and the largest spurious component in dB
// relative to the tone (tavro/test/ToneAnalysis.h, the tone's frequency
// fitted), and the pitch error in parts per million. The time per run is the
// cost of converting 2 s; compare it with "plug_linear" of the same run.
// The alsa-lib converters write through a "file" PCM into a temporary file
// (part of their time); one that is not installed is skipped with a message.
#include <benchmark/benchmark.h>

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RateConverter.h"
#include "tavro/test/ToneAnalysis.h"

namespace {

constexpr unsigned kInputRate = 44100, kOutputRate = 48000, kChannels = 2;
constexpr double kTone = 15000.0;
constexpr std::size_t kFrames = 2 * kInputRate;
constexpr std::size_t kWriteFrames = 512;

const std::vector<float>& input()
{
    static const std::vector<float> samples = [] {
        std::vector<float> s(kFrames * kChannels);
        for (std::size_t f = 0; f < kFrames; ++f)
            for (unsigned c = 0; c < kChannels; ++c)
                s[f * kChannels + c] = float(0.5 * std::sin(2.0 * M_PI * kTone * double(f) / kInputRate));
        return s;
    }();
    return samples;
}

std::vector<float> convertWithRateConverter()
{
    std::vector<float> output;
    tavro::alsa::RateConverter converter;
    if (!converter.setUp(kInputRate, kOutputRate, kChannels))
        return output;
    std::vector<float> scratch(4096 * kChannels);
    const auto& in = input();
    for (std::size_t at = 0; at < kFrames;) {
        std::size_t used = 0;
        const std::size_t written = converter.process(in.data() + at * kChannels, std::min(kWriteFrames, kFrames - at), used,
                                                      scratch.data(), 4096);
        output.insert(output.end(), scratch.begin(), scratch.begin() + long(written * kChannels));
        at += used;
    }
    while (std::size_t written = converter.flush(scratch.data(), 4096))
        output.insert(output.end(), scratch.begin(), scratch.begin() + long(written * kChannels));
    return output;
}

// alsa-lib's plug with the given rate_converter, into a raw file; empty when
// the converter cannot be loaded.
std::vector<float> convertWithPlug(const std::string& converterName)
{
    char pattern[] = "/tmp/tavro-resample-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return {};
    close(fd);
    const std::string path = pattern;
    const std::string configuration = "pcm.measure { type plug slave { pcm { type file file \"" + path +
                                      "\" format raw slave.pcm null } rate " + std::to_string(kOutputRate) +
                                      " format FLOAT_LE channels " + std::to_string(kChannels) + " } rate_converter \"" +
                                      converterName + "\" }";
    std::vector<float> output;
    snd_config_t* top = nullptr;
    snd_input_t* text = nullptr;
    snd_pcm_t* pcm = nullptr;
    if (snd_config_update() >= 0 && snd_config_copy(&top, snd_config) >= 0 &&
        snd_input_buffer_open(&text, configuration.c_str(), ssize_t(configuration.size())) >= 0 && snd_config_load(top, text) >= 0 &&
        snd_pcm_open_lconf(&pcm, "measure", SND_PCM_STREAM_PLAYBACK, 0, top) >= 0 &&
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, kInputRate, 1, 100000) >= 0) {
        const auto& in = input();
        for (std::size_t at = 0; at < kFrames;) {
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm, in.data() + at * kChannels, std::min(kWriteFrames, kFrames - at));
            if (written < 0) {
                if (snd_pcm_recover(pcm, int(written), 1) < 0)
                    break;
                continue;
            }
            at += std::size_t(written);
        }
        snd_pcm_drain(pcm);
        snd_pcm_close(pcm);
        pcm = nullptr;
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
        output.resize(bytes.size() / sizeof(float));
        std::memcpy(output.data(), bytes.data(), output.size() * sizeof(float));
    }
    if (pcm != nullptr)
        snd_pcm_close(pcm);
    if (text != nullptr)
        snd_input_close(text);
    if (top != nullptr)
        snd_config_delete(top);
    unlink(path.c_str());
    return output;
}

void report(benchmark::State& state, const std::vector<float>& output)
{
    const std::size_t frames = output.size() / kChannels;
    if (frames < kOutputRate) {
        state.SkipWithError("the converter is not available");
        return;
    }
    // The middle second, away from the start and the end.
    const auto measured = tavro::test::measureTone(output.data(), frames / 2 - kOutputRate / 2, kOutputRate, kChannels, kTone,
                                                   kOutputRate, tavro::test::ToneFrequency::Fitted);
    state.counters["THD+N_dB"] = measured.thdPlusNoiseDb;
    state.counters["spurious_dB"] = measured.largestSpuriousDb;
    state.counters["spurious_Hz"] = measured.largestSpuriousHz;
    state.counters["pitch_ppm"] = (measured.frequency / kTone - 1.0) * 1e6;
}

void BM_RateConverter(benchmark::State& state)
{
    std::vector<float> output;
    for (auto _ : state) {
        output = convertWithRateConverter();
        benchmark::DoNotOptimize(output.data());
    }
    report(state, output);
}

void quietErrors(const char*, int, const char*, int, const char*, ...) {}

void BM_Plug(benchmark::State& state, const std::string& converterName)
{
    snd_lib_error_set_handler(quietErrors);
    std::vector<float> output;
    for (auto _ : state) {
        output = convertWithPlug(converterName);
        benchmark::DoNotOptimize(output.data());
        if (output.empty())
            break;
    }
    report(state, output);
}

}  // namespace

BENCHMARK(BM_RateConverter)->Name("tavro_soxr_vhq")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Plug, linear, std::string("linear"))->Name("plug_linear")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Plug, samplerate_best, std::string("samplerate_best"))->Name("plug_samplerate_best")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Plug, speexrate_best, std::string("speexrate_best"))->Name("plug_speexrate_best")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Plug, lavrate_higher, std::string("lavrate_higher"))->Name("plug_lavrate_higher")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
