#include "wave_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kazune::test {

void PutLe16(std::vector<std::byte>& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::byte>(value & 0xff);
    bytes[at + 1] = static_cast<std::byte>(value >> 8);
}

void PutLe32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

std::vector<std::byte> MakeWaveFile(const std::vector<std::int16_t>& samples, bool withList)
{
    const std::size_t dataSize = samples.size() * 2;
    std::vector<std::byte> file(44 + dataSize + (withList ? 50 : 0));
    const auto putId = [&file](std::size_t at, const char* id) { std::memcpy(file.data() + at, id, 4); };
    putId(0, "RIFF");
    PutLe32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
    putId(8, "WAVE");
    putId(12, "fmt ");
    PutLe32(file, 16, 16);
    PutLe16(file, 20, 1);
    PutLe16(file, 22, 2);
    PutLe32(file, 24, 44100);
    PutLe32(file, 28, 176400);
    PutLe16(file, 32, 4);
    PutLe16(file, 34, 16);
    putId(36, "data");
    PutLe32(file, 40, static_cast<std::uint32_t>(dataSize));
    std::memcpy(file.data() + 44, samples.data(), dataSize);
    if (withList) {
        const std::size_t at = 44 + dataSize;
        putId(at, "LIST");
        PutLe32(file, at + 4, 42);
        putId(at + 8, "INFO");
        putId(at + 12, "ISFT");
        PutLe32(file, at + 16, 30);
        std::memcpy(file.data() + at + 20, "Kazune test", 11);
    }
    return file;
}

std::vector<std::byte> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

} // namespace kazune::test

namespace kazune::test {

long FindSamples(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& expected)
{
    // Anchor on the first non-zero sample: silence before it matches anywhere.
    const auto anchor = std::find_if(expected.begin(), expected.end(), [](std::int16_t s) { return s != 0; });
    if (anchor == expected.end())
        return -1;
    const long lead = anchor - expected.begin();
    for (long at = lead; at + static_cast<long>(expected.size()) - lead <= static_cast<long>(recording.size()); ++at) {
        if (recording[static_cast<std::size_t>(at)] != *anchor)
            continue;
        const auto start = recording.begin() + (at - lead);
        if (std::equal(expected.begin(), expected.end(), start))
            return at - lead;
    }
    return -1;
}

std::string DescribeJoins(
    const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips)
{
    std::string said;
    long from = -1; // where the previous clip ended
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const long searchFrom = std::max(from, 0L);
        const std::vector<std::int16_t> rest(recording.begin() + searchFrom, recording.end());
        const long found = FindSamples(rest, clips[i]);
        if (found < 0) {
            said += " clip " + std::to_string(i) + " not found whole";
            // Where it first differs, if it follows on from the clip before.
            if (from >= 0) {
                const auto end = std::min(clips[i].size(), rest.size());
                const auto differs
                    = std::mismatch(clips[i].begin(), clips[i].begin() + static_cast<long>(end), rest.begin());
                char at[64];
                std::snprintf(
                    at, sizeof at, " (from %.2f ms on)", static_cast<double>(differs.first - clips[i].begin()) / 88.2);
                said += at;
            }
            said += ";";
            continue;
        }
        if (from >= 0 && found > 0) {
            char gap[64];
            std::snprintf(
                gap, sizeof gap, " %.2f ms of silence before clip %zu;", static_cast<double>(found) / 88.2, i);
            said += gap;
        }
        from = searchFrom + found + static_cast<long>(clips[i].size());
    }
    return said.empty() ? " every clip follows on at once" : said;
}

std::vector<std::int16_t> Samples(const void* pcm, std::size_t bytes)
{
    std::vector<std::int16_t> samples(bytes / 2);
    std::memcpy(samples.data(), pcm, samples.size() * 2);
    return samples;
}

} // namespace kazune::test
