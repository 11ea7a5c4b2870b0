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

// The first frame, from `from` and before `until`, where the recording holds
// the clip's samples from `offset` (samples) on for `count` samples, less the
// offset: where the clip begins if that stretch of it is where it belongs.
long FindStretch(const std::vector<std::int16_t>& recording, std::size_t from, std::size_t until,
    const std::vector<std::int16_t>& clip, std::size_t offset, std::size_t count)
{
    const std::int16_t* pattern = clip.data() + offset;
    for (std::size_t at = from * 2 + offset; at + count <= recording.size() && at < until * 2 + offset; at += 2) {
        if (recording[at] == pattern[0] && std::memcmp(&recording[at], pattern, count * sizeof pattern[0]) == 0)
            return static_cast<long>((at - offset) / 2);
    }
    return -1;
}

std::size_t LeadOf(const std::vector<std::int16_t>& clip)
{
    std::size_t lead = 0;
    while (lead < clip.size() && clip[lead] == 0)
        ++lead;
    return lead - lead % 2;
}

// Where a clip whose first sound a drop of Wine's broke begins, found by a
// stretch of sound further in: that stretch's place less its offset, so
// that the silence dropped in before it counts to the clip, not to the join.
// Only stretches that are mostly sound are tried, and only up to `until`,
// so that a later reading of the same clip is not taken for it. -1 if none
// is found.
long FindClipByLaterSound(
    const std::vector<std::int16_t>& recording, long from, long until, const std::vector<std::int16_t>& clip)
{
    constexpr std::size_t kStep = 1024 * 2; // samples between stretches tried
    const std::size_t count = kMatchFrames * 2;
    for (std::size_t offset = LeadOf(clip) + kStep; offset + count <= clip.size(); offset += kStep) {
        const auto sound = std::count_if(clip.begin() + static_cast<std::ptrdiff_t>(offset),
            clip.begin() + static_cast<std::ptrdiff_t>(offset + count),
            [](std::int16_t sample) { return sample != 0; });
        if (static_cast<std::size_t>(sound) < count / 2)
            continue;
        const long start = FindStretch(
            recording, static_cast<std::size_t>(from), static_cast<std::size_t>(until), clip, offset, count);
        if (start >= 0)
            return start;
    }
    return -1;
}

// Matched from the clip's first sound, since a clip may begin with silence.
long FindClipIn(const std::vector<std::int16_t>& recording, long from, const std::vector<std::int16_t>& clip)
{
    const std::size_t lead = LeadOf(clip);
    const std::size_t count = std::min(kMatchFrames * 2, clip.size() - lead);
    if (count == 0)
        return -1;
    return FindStretch(recording, static_cast<std::size_t>(from), recording.size() / 2, clip, lead, count);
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

int Heard::SilentJoins() const
{
    return static_cast<int>(std::count_if(joins.begin(), joins.end(), [](long join) { return join != 0; }));
}

Heard Hear(const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips)
{
    Heard heard;
    long from = 0;
    long previousEnd = -1;
    bool previousWhole = true;
    for (const auto& clip : clips) {
        long start = FindClipIn(recording, from, clip);
        const bool startHeard = start >= 0;
        if (!startHeard) {
            // Searched for no further than a second past where it belongs.
            const long until = previousEnd < 0 ? static_cast<long>(recording.size() / 2) : previousEnd + 44'100;
            start = FindClipByLaterSound(recording, from, until, clip);
        }
        if (start < 0) {
            heard.allFound = false;
            return heard;
        }
        const long length = static_cast<long>(clip.size() / 2);
        const bool whole = static_cast<std::size_t>(start + length) * 2 <= recording.size()
            && std::memcmp(&recording[static_cast<std::size_t>(start) * 2], clip.data(), clip.size() * 2) == 0;
        if (!whole)
            ++heard.holes;
        if (!startHeard)
            ++heard.brokenStarts;
        if (previousEnd < 0) {
            heard.firstStart = start;
        } else {
            // Where the clip's beginning was broken, a silence before it may
            // be the drop's: the join is not known.
            if (previousWhole && startHeard) {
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
    std::string text = std::to_string(heard.holes) + " clip(s) with a hole";
    if (heard.brokenStarts > 0)
        text += " (" + std::to_string(heard.brokenStarts) + " at the beginning)";
    text += "; silences before clips (ms):";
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
