#include "WavFile.h"

#include "tavro/wav/Wav.h"

namespace tavro::devctl {

bool readWav(const std::string& path, WavData& wav, std::string& error)
{
    // The tool plays what the device takes: the block size need not match,
    // but more than 64 channels is refused.
    wav::ReadOptions options;
    options.blockAlign = wav::ReadOptions::BlockAlign::Ignore;
    options.maximumChannels = 64;
    wav::Audio audio;
    wav::ReadFailure failure;
    if (wav::Read(path, audio, failure, options)) {
        wav.sampleRate = audio.sampleRate;
        wav.channels = audio.channels;
        wav.samples = std::move(audio.samples);
        return true;
    }
    // The tool's own wording of each problem.
    switch (failure.problem) {
    case wav::Problem::NotRiffWave:
        error = path + " is not a WAV file";
        break;
    case wav::Problem::MalformedFmtChunk:
        error = path + ": broken format chunk";
        break;
    case wav::Problem::NoFmtChunk:
    case wav::Problem::NoDataChunk:
        error = path + ": no format or data chunk";
        break;
    case wav::Problem::MalformedExtensibleChunk:  // the extensible code itself is what it cannot play
    case wav::Problem::UnsupportedSampleFormat:
        error = path + ": unsupported sample format (" + std::to_string(failure.format) + ", " +
                std::to_string(failure.bits) + " bits)";
        break;
    case wav::Problem::InconsistentFormat:
    case wav::Problem::TooManyChannels:
        error = path + ": bad channel count or sample rate";
        break;
    case wav::Problem::CannotOpen:
    case wav::Problem::None:
        error = failure.message;
        break;
    }
    return false;
}

}  // namespace tavro::devctl
