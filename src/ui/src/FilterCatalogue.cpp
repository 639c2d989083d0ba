/*
 * Lists the filter files in one folder together with the project name each one carries. Names are
 * cached by path along with a stamp of modification time and size, so unchanged files are not read
 * again. candidates scans the folder, summary looks in the cache or fills it, refreshInBackground
 * fills it on a worker thread, and list joins that worker, reads whatever is still missing, drops
 * vanished files and sorts. The cache is shared with the worker under cacheLock, and stopWorker
 * lets the destructor end the worker between files.
 */
#include "tavro/ui/FilterCatalogue.h"

#include "tavro/filter/FilterFile.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace tavro::ui {

namespace {

std::optional<std::string> readProjectName(const std::string& path)
{
    tavro::filter::CFilterInfo info;
    // A file that fails to read, or that has no project name or an empty one, gives nullopt, and
    // list leaves it out.
    if (tavro::filter::ReadFilterFile(path, info) != tavro::filter::EResult::Ok)
        return std::nullopt;
    if (!info.projectName.has_value() || info.projectName->empty())
        return std::nullopt;
    return info.projectName;
}

}  // namespace

FilterCatalogue::FilterCatalogue(juce::File filterFolder, Summariser read)
    : folder(std::move(filterFolder)), summariser(read ? std::move(read) : Summariser(readProjectName))
{
}

FilterCatalogue::~FilterCatalogue()
{
    // This is set before joining, so the worker stops after the file it is on rather than after
    // the whole list.
    stopWorker = true;
    joinWorker();
}

void FilterCatalogue::joinWorker()
{
    if (worker.joinable())
        worker.join();
}

std::vector<FilterCatalogue::Candidate> FilterCatalogue::candidates() const
{
    std::vector<Candidate> found;
    std::set<std::string> filterStems;
    std::error_code error;
    const fs::path directory(folder.getFullPathName().toStdString());
    // Errors come back through error codes, so a folder that cannot be opened, or a step that
    // fails, ends the scan with whatever was found so far.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    {
        const auto& path = it->path();
        const auto extension = path.extension().string();
        if (extension != ".filter" && extension != ".xml")
            continue;
        std::error_code statError;
        if (!fs::is_regular_file(it->status(statError)))
            continue;
        const auto modified = fs::last_write_time(path, statError);
        const auto size = fs::file_size(path, statError);
        if (statError)
            continue;
        if (extension == ".filter")
            filterStems.insert(path.stem().string());
        // The stamp pairs the raw tick count of the modification time with the size; a change in
        // either one makes summary read the file again.
        found.push_back({ path.string(),
                          { static_cast<int64_t>(modified.time_since_epoch().count()), static_cast<uint64_t>(size) } });
    }
    // An .xml file with the same stem as a .filter file is dropped, so a pair such as a.filter and
    // a.xml lists only a.filter.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Candidate& candidate) {
                                   const fs::path path(candidate.path);
                                   return path.extension() == ".xml" && filterStems.count(path.stem().string()) != 0;
                               }),
                found.end());
    return found;
}

std::optional<std::string> FilterCatalogue::summary(const Candidate& candidate)
{
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        const auto cached = cache.find(candidate.path);
        // The lock is released before the file is read, so a slow read does not hold up the other
        // thread; both threads may then read the same file, and the later write wins.
        if (cached != cache.end() && cached->second.stamp == candidate.stamp)
            return cached->second.projectName;
    }
    auto projectName = summariser(candidate.path);
    // This counts actual reads of files, not cache hits.
    ++reads;
    std::lock_guard<std::mutex> guard(cacheLock);
    cache[candidate.path] = { candidate.stamp, projectName };
    return projectName;
}

void FilterCatalogue::refreshInBackground()
{
    if (worker.joinable())
    {
        // A finished worker is joined and replaced; a running one is left alone, and this call
        // then does nothing.
        if (!workerDone)
            return;  // still reading: it goes on
        worker.join();
    }
    // The folder is scanned on the calling thread; only the reads run on the worker.
    auto files = candidates();
    stopWorker = false;
    workerDone = false;
    worker = std::thread([this, files = std::move(files)] {
        juce::Thread::setCurrentThreadName("Filter catalogue");
        for (const auto& candidate : files)
        {
            if (stopWorker)
                break;
            summary(candidate);
        }
        workerDone = true;
    });
}

void FilterCatalogue::waitForRefresh()
{
    joinWorker();
}

std::vector<FilterCatalogue::Entry> FilterCatalogue::list()
{
    // A refresh that is still running has the files this would read; wait
    // for it rather than reading them twice.
    joinWorker();
    std::vector<Entry> entries;
    for (const auto& candidate : candidates())
        if (const auto projectName = summary(candidate))
            entries.push_back({ juce::String::fromUTF8(projectName->c_str()), juce::File(candidate.path) });

    // Files gone from the folder leave the cache.
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        for (auto it = cache.begin(); it != cache.end();)
            it = juce::File(it->first).exists() ? std::next(it) : cache.erase(it);
    }
    sortEntries(entries);
    return entries;
}

void FilterCatalogue::sortEntries(std::vector<Entry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const int byName = a.projectName.compareIgnoreCase(b.projectName);
        if (byName != 0)
            return byName < 0;
        // Names that are equal ignoring case fall back to the case-sensitive order of file names,
        // so "Room" in b.filter follows "room" in a.filter.
        return a.file.getFileName() < b.file.getFileName();
    });
}

}  // namespace tavro::ui
