// tavro_assetzip: packs files into a standard ZIP archive under one folder
// prefix, each entry either stored or deflated.
//
//   tavro_assetzip --output assets.zip --prefix assets/img/ --stored a.png b.png --deflated c.tface
//
// "--stored" and "--deflated" switch the mode for the files that follow. An
// entry is named prefix + the file's name; entries are written in name order
// with one fixed time stamp, so the same inputs always give the same bytes.
// The build runs this tool to make the archive that the controller embeds.

#include <juce_core/juce_core.h>

#include <cstdio>
#include <map>

namespace {

int usage(const juce::String& message)
{
    std::fprintf(stderr,
                 "tavro_assetzip: %s\n"
                 "usage: tavro_assetzip --output OUT.zip [--prefix FOLDER/] [--stored|--deflated] FILE...\n",
                 message.toRawUTF8());
    return 2;
}

struct Entry
{
    juce::File file;
    int compressionLevel = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    juce::File output;
    juce::String prefix;
    int compressionLevel = 0;
    std::map<juce::String, Entry> entries;  // ordered by entry name, character codes

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument = juce::String::fromUTF8(argv[i]);
        if (argument == "--output" && i + 1 < argc)
            output = juce::File::getCurrentWorkingDirectory().getChildFile(argv[++i]);
        else if (argument == "--prefix" && i + 1 < argc)
            prefix = juce::String::fromUTF8(argv[++i]);
        else if (argument == "--stored")
            compressionLevel = 0;
        else if (argument == "--deflated")
            compressionLevel = 9;
        else if (argument.startsWith("--"))
            return usage("unknown or incomplete argument: " + argument);
        else
        {
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(argument);
            if (!file.existsAsFile())
                return usage("no such file: " + file.getFullPathName());
            const auto name = prefix + file.getFileName();
            if (!entries.emplace(name, Entry { file, compressionLevel }).second)
                return usage("two files would make the entry " + name);
        }
    }
    if (output == juce::File())
        return usage("--output is required");
    if (entries.empty())
        return usage("no files to pack");

    // 2001-01-01 00:00 local time; any fixed stamp keeps the archive reproducible.
    const juce::Time stamp(2001, 0, 1, 0, 0);
    juce::ZipFile::Builder builder;
    for (const auto& [name, entry] : entries)
    {
        auto input = entry.file.createInputStream();
        if (input == nullptr)
            return usage("cannot read " + entry.file.getFullPathName());
        builder.addEntry(input.release(), entry.compressionLevel, name, stamp);
    }

    juce::TemporaryFile temporary(output);
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr || !builder.writeToStream(*stream, nullptr))
            return usage("cannot write " + output.getFullPathName());
        stream->flush();
        if (stream->getStatus().failed())
            return usage("cannot write " + output.getFullPathName() + ": " + stream->getStatus().getErrorMessage());
    }
    if (!temporary.overwriteTargetFileWithTemporary())
        return usage("cannot replace " + output.getFullPathName());
    std::printf("tavro_assetzip: %s: %d entries\n", output.getFileName().toRawUTF8(), static_cast<int>(entries.size()));
    return 0;
}
