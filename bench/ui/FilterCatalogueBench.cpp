// What opening a slot's filter menu costs on the message thread with a
// Filters folder of large files: every file read (as without the cache, or
// for files the background refresh has not reached) against the cached
// listing (only the folder and each file's time and size are looked at).
//
//   build/bench/ui/tavro_ui_bench
//
// The folder: 8 filter files of 2 channels x 4 rates x 2 phase kinds with
// 16384 taps per set (about 3 MB of text each).

#include "tavro/ui/FilterCatalogue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr int kFiles = 8;
constexpr int kTaps = 16384;

void writeLargeFilter(const juce::File& file, int index)
{
    std::ofstream out(file.getFullPathName().toStdString());
    out << "<Tavro><Kesta ChannelCount=\"2\" ProjectName=\"Room " << index << "\" Technology=\"FIIR\">";
    char number[32];
    for (int channel = 1; channel <= 2; ++channel)
    {
        out << "<Channel Name=\"C" << channel << "\" Number=\"" << channel << "\">";
        for (int rate : { 44100, 48000, 88200, 96000 })
            for (int minimumPhase : { 0, 1 })
            {
                out << "<Coefficients Topology=\"FIIR\" Fs=\"" << rate << "\" MinPhase=\"" << minimumPhase
                    << "\"><FIR NbrOfTaps=\"" << kTaps << "\"><taps>[";
                for (int tap = 0; tap < kTaps; ++tap)
                {
                    std::snprintf(number, sizeof number, "%.9g ", 1.0 / (tap + 1 + index));
                    out << number;
                }
                out << "]</taps></FIR><IIR NbrOfSections=\"1\"><section>[0 0 0 0]</section></IIR></Coefficients>";
            }
        out << "</Channel>";
    }
    out << "</Kesta></Tavro>";
}

struct Folder
{
    Folder()
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tavro-ui-bench", "");
        folder.createDirectory();
        for (int index = 0; index < kFiles; ++index)
            writeLargeFilter(folder.getChildFile("Room " + juce::String(index) + ".xml"), index);
    }
    ~Folder() { folder.deleteRecursively(); }
    juce::File folder;
};

Folder& folder()
{
    static Folder instance;
    return instance;
}

void BM_ListReadingEveryFile(benchmark::State& state)
{
    for (auto _ : state)
    {
        tavro::ui::FilterCatalogue catalogue(folder().folder);
        const auto entries = catalogue.list();
        if (entries.size() != kFiles)
            state.SkipWithError("not every file listed");
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(BM_ListReadingEveryFile)->Unit(benchmark::kMillisecond);

void BM_ListFromTheCache(benchmark::State& state)
{
    tavro::ui::FilterCatalogue catalogue(folder().folder);
    catalogue.refreshInBackground();
    catalogue.waitForRefresh();
    for (auto _ : state)
    {
        const auto entries = catalogue.list();
        if (entries.size() != kFiles)
            state.SkipWithError("not every file listed");
        benchmark::DoNotOptimize(entries.data());
    }
    if (catalogue.filesRead() != kFiles)
        state.SkipWithError("a file was read twice");
}
BENCHMARK(BM_ListFromTheCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
