#pragma once
// The filter files of the Filters folder, as the slots' filter menu lists
// them: each file that reads as a filter file, under its project name.
//
// Which files count: regular files directly in the folder named "*.filter"
// or "*.xml" (the names the processor control can load a filter by), with a
// non-empty `ProjectName`, that the reader accepts whole. "X.xml" is left out
// when "X.filter" exists, since loading "X" would read the latter.
//
// Reading a large filter file takes a while (every coefficient is parsed),
// so summaries are cached by file, modification time and size: a file is
// read again only when it changed. refreshInBackground() reads the files
// that are not in the cache yet on a worker thread (the panel starts it when
// it is made), so that opening the menu finds them ready; list() reads what
// is still missing (a file added since) itself.
//
// Threading: list() and refreshInBackground() on the message thread; the
// worker shares only the cache, under a lock.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::ui {

class FilterCatalogue
{
public:
    struct Entry
    {
        juce::String projectName;
        juce::File file;
    };
    /// Reads one file: its project name, or nothing when it is no filter file.
    using Summariser = std::function<std::optional<std::string>(const std::string& path)>;

    /// The default summariser reads the file with CFilterInfo.
    explicit FilterCatalogue(juce::File folder, Summariser summariser = {});
    /// Waits for the worker to finish the file it is reading.
    ~FilterCatalogue();
    FilterCatalogue(const FilterCatalogue&) = delete;
    FilterCatalogue& operator=(const FilterCatalogue&) = delete;

    /// Starts reading the folder's uncached files on the worker (unless it is busy).
    void refreshInBackground();
    /// Waits until the worker has finished (tests, shutdown).
    void waitForRefresh();

    /// The folder's filter files, sorted by project name without regard to case.
    std::vector<Entry> list();

    /// How many files have been read so far (tests and benchmarks).
    int filesRead() const { return reads.load(); }

    /// Sorts by project name without regard to case (ties by file name).
    static void sortEntries(std::vector<Entry>& entries);

private:
    struct Stamp
    {
        int64_t modified = 0;  ///< nanoseconds since the file clock's epoch
        uint64_t size = 0;
        bool operator==(const Stamp& other) const { return modified == other.modified && size == other.size; }
    };
    struct Cached
    {
        Stamp stamp;
        std::optional<std::string> projectName;
    };
    struct Candidate
    {
        std::string path;
        Stamp stamp;
    };

    std::vector<Candidate> candidates() const;
    /// The project name of `candidate`, from the cache or read now.
    std::optional<std::string> summary(const Candidate& candidate);
    void joinWorker();

    juce::File folder;
    Summariser summariser;
    std::mutex cacheLock;
    std::map<std::string, Cached> cache;  // by path
    std::thread worker;
    std::atomic<bool> stopWorker { false };
    std::atomic<bool> workerDone { true };
    std::atomic<int> reads { 0 };
};

}  // namespace tavro::ui
