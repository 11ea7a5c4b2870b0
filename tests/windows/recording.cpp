#include "recording.h"

#include "clip_bank.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace kazune::test {

namespace {

constexpr long kBytesPerFrame = 4;
// The frames of a clip's beginning that must match for it to count as found.
constexpr std::size_t kMatchFrames = 256;

std::string WindowsPath(std::string file)
{
    std::replace(file.begin(), file.end(), '/', '\\');
    return file.starts_with("\\") ? "Z:" + file : file;
}

} // namespace

// Matched from the clip's first sound, since a clip may begin with silence.
long FindClipIn(const std::vector<std::int16_t>& recording, long from, const std::vector<std::int16_t>& clip)
{
    std::size_t lead = 0;
    while (lead < clip.size() && clip[lead] == 0)
        ++lead;
    lead -= lead % 2;
    const std::size_t count = std::min(kMatchFrames * 2, clip.size() - lead);
    if (count == 0)
        return -1;
    const std::int16_t* pattern = clip.data() + lead;
    for (std::size_t at = static_cast<std::size_t>(from) * 2 + lead; at + count <= recording.size(); at += 2) {
        if (recording[at] == pattern[0] && std::memcmp(&recording[at], pattern, count * sizeof pattern[0]) == 0)
            return static_cast<long>((at - lead) / 2);
    }
    return -1;
}

GrowingRecording::GrowingRecording(std::string file)
    : m_file(WindowsPath(std::move(file)))
{
}

long GrowingRecording::Frames() const
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(m_file.c_str(), GetFileExInfoStandard, &data))
        return -1;
    const auto bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return static_cast<long>(bytes / kBytesPerFrame);
}

std::vector<std::int16_t> GrowingRecording::From(long from) const
{
    std::ifstream in(m_file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const long frames = static_cast<long>(in.tellg()) / kBytesPerFrame;
    if (!in || frames <= from)
        return {};
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames - from) * 2);
    in.seekg(static_cast<std::streamoff>(from) * kBytesPerFrame);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return samples;
}

long Heard::LongestJoin() const
{
    return joins.empty() ? 0 : *std::max_element(joins.begin(), joins.end());
}

Heard Hear(const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips)
{
    Heard heard;
    long from = 0;
    long previousEnd = -1;
    bool previousWhole = true;
    for (const auto& clip : clips) {
        const long start = FindClipIn(recording, from, clip);
        if (start < 0) {
            heard.allFound = false;
            return heard;
        }
        const long length = static_cast<long>(clip.size() / 2);
        const bool whole = static_cast<std::size_t>(start + length) * 2 <= recording.size()
            && std::memcmp(&recording[static_cast<std::size_t>(start) * 2], clip.data(), clip.size() * 2) == 0;
        if (!whole)
            ++heard.holes;
        if (previousEnd < 0) {
            heard.firstStart = start;
        } else {
            if (previousWhole) {
                heard.joins.push_back(start - previousEnd);
                if (start != previousEnd)
                    ++heard.silences;
            }
        }
        if (!whole)
            ++heard.silences;
        previousEnd = start + length;
        previousWhole = whole;
        from = start + length / 2;
    }
    heard.lastEnd = previousEnd;
    if (previousWhole) {
        const auto end = std::min(recording.size(), static_cast<std::size_t>(previousEnd) * 2);
        heard.soundAfter = std::any_of(recording.begin() + static_cast<std::ptrdiff_t>(end), recording.end(),
            [](std::int16_t sample) { return sample != 0; });
    }
    return heard;
}

double FramesToMs(long frames)
{
    return static_cast<double>(frames) / 44.1;
}

std::string Describe(const Heard& heard)
{
    if (!heard.allFound)
        return "not every clip was heard, in order";
    std::string text = std::to_string(heard.holes) + " clip(s) with a hole; silences before clips (ms):";
    for (const long join : heard.joins) {
        if (join != 0)
            text += " " + std::to_string(FramesToMs(join));
    }
    if (heard.soundAfter)
        text += "; sound after the last clip";
    return text;
}

std::vector<std::int16_t> ClipSamples(std::uint16_t clip)
{
    const auto found = FindClip(clip);
    if (!found)
        return {};
    std::vector<std::int16_t> samples(found->pcm.size() / 2);
    std::memcpy(samples.data(), found->pcm.data(), found->pcm.size());
    return samples;
}

} // namespace kazune::test
