// tavro_assetzip: packs files into a standard ZIP archive under one folder
// prefix, each entry either stored or deflated.
//
//   tavro_assetzip --output assets.zip --prefix assets/img/ --stored a.png b.png --deflated c.tface
//
// "--stored" and "--deflated" each take the files packed that way. An entry
// is named prefix + the file's name; entries are written in name order
// with one fixed time stamp, so the same inputs always give the same bytes.
// The build runs this tool to make the archive that the controller embeds.

#include "tavro/cli/Cli.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <map>

namespace {

struct Entry
{
    juce::File file;
    int compressionLevel = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Packs files into a ZIP archive under one folder prefix, each entry stored or deflated; the same "
                 "inputs always give the same bytes.",
                 "tavro_assetzip");
    tavro::cli::Configure(app);
    std::string outputPath, prefixText;
    std::vector<std::string> stored, deflated;
    app.add_option("--output", outputPath, "the archive to write")->required()->type_name("FILE");
    app.add_option("--prefix", prefixText, "folder prefix of every entry, e.g. assets/img/");
    app.add_option("--stored", stored, "files packed as they are")->type_name("FILE");
    app.add_option("--deflated", deflated, "files packed deflated")->type_name("FILE");
    if (auto status = tavro::cli::Parse(app, argc, argv))
        return *status;
    const juce::File output = juce::File::getCurrentWorkingDirectory().getChildFile(outputPath);
    const juce::String prefix = juce::String::fromUTF8(prefixText.c_str());
    std::map<juce::String, Entry> entries;  // ordered by entry name, character codes
    for (const auto& [files, compressionLevel] : { std::pair { &stored, 0 }, std::pair { &deflated, 9 } })
        for (const std::string& path : *files)
        {
            if (auto status = tavro::cli::CheckReadable(app, path))
                return *status;
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
            const auto name = prefix + file.getFileName();
            if (!entries.emplace(name, Entry { file, compressionLevel }).second)
                return tavro::cli::Fail(app, EX_USAGE, ("two files would make the entry " + name).toStdString());
        }
    if (entries.empty())
        return tavro::cli::Fail(app, EX_USAGE, "no files to pack (--stored, --deflated)");

    // 2001-01-01 00:00 local time; any fixed stamp keeps the archive reproducible.
    const juce::Time stamp(2001, 0, 1, 0, 0);
    juce::ZipFile::Builder builder;
    for (const auto& [name, entry] : entries)
    {
        auto input = entry.file.createInputStream();
        if (input == nullptr)
            return tavro::cli::Fail(app, EX_NOINPUT, ("cannot read " + entry.file.getFullPathName()).toStdString());
        builder.addEntry(input.release(), entry.compressionLevel, name, stamp);
    }

    juce::TemporaryFile temporary(output);
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr || !builder.writeToStream(*stream, nullptr))
            return tavro::cli::Fail(app, EX_CANTCREAT, ("cannot write " + output.getFullPathName()).toStdString());
        stream->flush();
        if (stream->getStatus().failed())
            return tavro::cli::Fail(app, EX_IOERR,
                                    ("cannot write " + output.getFullPathName() + ": " + stream->getStatus().getErrorMessage())
                                        .toStdString());
    }
    if (!temporary.overwriteTargetFileWithTemporary())
        return tavro::cli::Fail(app, EX_CANTCREAT, ("cannot replace " + output.getFullPathName()).toStdString());
    std::printf("tavro_assetzip: %s: %d entries\n", output.getFileName().toRawUTF8(), static_cast<int>(entries.size()));
    return 0;
}
