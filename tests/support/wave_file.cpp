/*
 * Builds WAV files in memory and checks recordings against the clips that should be heard in them.
 * There are two ways to check: FindSamples and DescribeJoins want the clips sample for sample,
 * while HearClips and DescribeHeard go by correlation and so bear resampling. The first pair
 * counts interleaved samples, 88.2 to a millisecond; the second mixes down to mono and counts
 * frames, 44.1 to a millisecond.
 */
#include "wave_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kazune::test {

// The caller must have sized `bytes` to hold both bytes from `at` on; nothing here grows or checks
// it.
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
    // 44 bytes of headers come before the samples. The optional LIST chunk takes 50: 8 for its id
    // and size, then the 42 it declares, which are INFO (4), the ISFT id and size (8) and 30 of
    // text.
    std::vector<std::byte> file(44 + dataSize + (withList ? 50 : 0));
    const auto putId = [&file](std::size_t at, const char* id) { std::memcpy(file.data() + at, id, 4); };
    putId(0, "RIFF");
    // The RIFF size leaves out its own id and size field: 100 samples without a list make a file
    // of 244 bytes and a size of 236.
    PutLe32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
    putId(8, "WAVE");
    putId(12, "fmt ");
    PutLe32(file, 16, 16);
    PutLe16(file, 20, 1);
    PutLe16(file, 22, 2);
    PutLe32(file, 24, 44100);
    // Bytes per second: 44100 frames of 4 bytes, two channels of 16 bits each.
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
        // Only the 11 letters are copied; the other 19 bytes of the text stay zero from the
        // vector's construction and end the string.
        std::memcpy(file.data() + at + 20, "Kazune test", 11);
    }
    return file;
}

// A file that cannot be opened gives an empty result, just as an empty file does.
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

namespace {

// What a clip lost `ms` into itself says of whose fault it was. A clip is
// queued at most one server block and the reaction time before it begins;
// samples lost this far into it had been in the server's hands for longer
// than any block.
std::string ServerGlitch(double ms)
{
    return ms >= 250 ? ": lost inside the clip, long after the server had it: the server's own glitch" : "";
}

} // namespace

// Gives the index in `recording` where the whole of `expected` begins, counted in interleaved
// samples, or -1. A clip that is empty or all zeros has no anchor and is never found.
long FindSamples(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& expected)
{
    // Anchor on the first non-zero sample: silence before it matches anywhere.
    const auto anchor = std::find_if(expected.begin(), expected.end(), [](std::int16_t s) { return s != 0; });
    if (anchor == expected.end())
        return -1;
    const auto lead = static_cast<long>(anchor - expected.begin());
    // `at` is where the anchor would lie, so starting it at `lead` keeps the clip's start from
    // falling before the recording. With a lead of 3, a clip of 10 and a recording of 20 samples,
    // it runs from 3 to 13, for starts 0 to 10.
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
        // Only what follows the previous clip is searched, so a clip that occurs twice in the list
        // is not matched with its first playing again. `found` is therefore relative to
        // `searchFrom`.
        const std::vector<std::int16_t> rest(recording.begin() + searchFrom, recording.end());
        const long found = FindSamples(rest, clips[i]);
        if (found < 0) {
            said += " clip " + std::to_string(i) + " not found whole";
            // Where it first differs: from the end of the clip before, or,
            // for the first clip, from where its opening samples were heard.
            long at = from;
            if (at < 0) {
                const auto opening = std::vector<std::int16_t>(clips[i].begin(),
                    clips[i].begin() + static_cast<long>(std::min<std::size_t>(clips[i].size(), 2048)));
                at = FindSamples(recording, opening);
            }
            if (at >= 0) {
                const std::vector<std::int16_t> heard(recording.begin() + at, recording.end());
                // The recording may stop before the clip does. If all that was heard matches, the
                // mismatch is then reported at the point where the recording ends.
                const auto end = std::min(clips[i].size(), heard.size());
                const auto differs
                    = std::mismatch(clips[i].begin(), clips[i].begin() + static_cast<long>(end), heard.begin());
                const double ms = static_cast<double>(differs.first - clips[i].begin()) / 88.2;
                char where[200];
                std::snprintf(where, sizeof where, " (from %.2f ms on)", ms);
                said += where;
                said += ServerGlitch(ms);
            }
            said += ";";
            continue;
        }
        // Silence before the first clip is no gap between clips and is not reported.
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

// An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<std::int16_t> Samples(const void* pcm, std::size_t bytes)
{
    std::vector<std::int16_t> samples(bytes / 2);
    std::memcpy(samples.data(), pcm, samples.size() * 2);
    return samples;
}

} // namespace kazune::test

namespace kazune::test {

namespace {

// Averages each left and right pair, so the result has half as many entries and its indices are
// frames.
std::vector<double> Mono(const std::vector<std::int16_t>& samples)
{
    std::vector<double> mono(samples.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = (samples[2 * i] + samples[2 * i + 1]) / 2.0;
    return mono;
}

// The normalised correlation of `clip` with `recording` from `at` on.
double Correlation(
    const std::vector<double>& recording, long at, const std::vector<double>& clip, std::size_t from, std::size_t count)
{
    // Dividing by both powers cancels the volume: a clip heard at half loudness still gives 1.
    // Silence on either side gives 0 rather than a division by zero.
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const auto r = static_cast<std::size_t>(at) + i;
        // `at` may be negative, which would wrap in the unsigned index, so the signed sum is
        // tested. A stretch that leaves the recording at either end scores 0 as a whole, not for
        // the part that overlaps.
        if (at + static_cast<long>(i) < 0 || r >= recording.size())
            return 0;
        xy += recording[r] * clip[i];
        xx += recording[r] * recording[r];
        yy += clip[i] * clip[i];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The frame where `clip` fits best within [from, to).
long BestFit(const std::vector<double>& recording, const std::vector<double>& clip, long from, long to)
{
    // A stretch around the clip's loudest point tells the place; the whole
    // clip then confirms it.
    const auto loudest = static_cast<std::size_t>(std::max_element(clip.begin(), clip.end(), [](double a, double b) {
        return std::abs(a) < std::abs(b);
    }) - clip.begin());
    const std::size_t probe = std::min<std::size_t>(2048, clip.size());
    // Centres the probe on the loudest point but keeps it inside the clip. In a clip of 10000
    // frames, a loudest point at 9900 would start it at 8876, which is cut to 7952; one at 500
    // starts it at 0.
    const std::size_t probeFrom = std::min(loudest > probe / 2 ? loudest - probe / 2 : 0, clip.size() - probe);
    long best = -1;
    // Starting at 0 means that only a positive correlation can win; without one the result stays
    // -1. Among equals the earliest place is kept.
    double bestCorrelation = 0;
    for (long at = std::max(from, 0L); at < to; ++at) {
        const double c = Correlation(recording, at, clip, probeFrom, probe);
        if (c > bestCorrelation) {
            bestCorrelation = c;
            best = at;
        }
    }
    return best;
}

} // namespace

// Stops at the first clip that has no place, since the later ones are sought relative to it. The
// result can thus be shorter than `clips`, with the missing clip as its last entry.
std::vector<HeardClip> HearClips(
    const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips)
{
    const std::vector<double> heard = Mono(recording);
    std::vector<HeardClip> found;
    long expected = -1; // where the clip should begin: the end of the one before
    for (const auto& clipSamples : clips) {
        const std::vector<double> clip = Mono(clipSamples);
        HeardClip result;
        if (expected < 0) {
            // The first clip: near the first sound of the recording.
            const auto first = std::find_if(heard.begin(), heard.end(), [](double s) { return std::abs(s) > 300; });
            const auto clipFirst = std::find_if(clip.begin(), clip.end(), [](double s) { return std::abs(s) > 300; });
            // Lines up the first loud frames of both. If the recording's is at 5000 and the clip's
            // at 200, the guess is 4800, and starts from 390 up to 9209 are tried, 100 ms either
            // way.
            const auto guess = static_cast<long>((first - heard.begin()) - (clipFirst - clip.begin()));
            result.start = BestFit(heard, clip, guess - 4410, guess + 4410);
        } else {
            // Right after the one before; or, where sound was lost or
            // delayed, anywhere after the start of the one before and
            // within two seconds of its end.
            result.start = BestFit(heard, clip, expected - 441, expected + 441);
            // A weak match within 10 ms of the expected place is discarded for the best one in the
            // wider range, however well that one fits. `found` is not empty here, because
            // `expected` is set only along with an entry.
            if (result.start < 0 || Correlation(heard, result.start, clip, 0, clip.size()) < 0.9)
                result.start = BestFit(heard, clip, found.back().start + 1, expected + 88200);
        }
        if (result.start < 0) {
            found.push_back(result);
            break;
        }
        result.correlation = Correlation(heard, result.start, clip, 0, clip.size());
        // Compares power in blocks of 10 ms; a shorter rest at the clip's end is not looked at. A
        // hole is a block heard with under a quarter of the clip's power, which is half its
        // amplitude: one at 400 RMS counts when heard below 200.
        for (std::size_t at = 0; at + 441 <= clip.size(); at += 441) {
            double clipPower = 0, heardPower = 0;
            for (std::size_t i = at; i < at + 441; ++i) {
                clipPower += clip[i] * clip[i];
                const auto r = static_cast<std::size_t>(result.start) + i;
                // Frames past the end of the recording count as silence, so a clip cut short there
                // shows holes.
                heardPower += r < heard.size() ? heard[r] * heard[r] : 0;
            }
            // Only stretches loud enough to tell: above -50 dBFS.
            if (clipPower / 441 > 100 * 100 && heardPower < clipPower / 4 && result.holes++ == 0)
                result.firstHole = static_cast<long>(at);
        }
        // Taken from where the clip was really heard, so one delay does not count against every
        // clip after it.
        expected = result.start + static_cast<long>(clip.size());
        found.push_back(result);
    }
    return found;
}

std::string DescribeHeard(const std::vector<HeardClip>& heard, const std::vector<std::vector<std::int16_t>>& clips)
{
    std::string said;
    char line[128];
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i].start < 0) {
            std::snprintf(line, sizeof line, " clip %zu not found;", i);
            said += line;
            break;
        }
        if (i > 0) {
            // Clip sizes are in interleaved samples and starts in frames, hence the halving. After
            // a clip of 88200 samples begun at 0, a start at 44541 leaves a gap of 441 frames, or
            // 10.00 ms.
            const long gap = heard[i].start - heard[i - 1].start - static_cast<long>(clips[i - 1].size() / 2);
            if (gap != 0) {
                std::snprintf(
                    line, sizeof line, " %.2f ms of silence before clip %zu;", static_cast<double>(gap) / 44.1, i);
                said += line;
            }
        }
        // The correlation also catches a clip that is distorted or shifted without any block
        // falling quiet enough to be a hole.
        if (heard[i].holes > 0 || heard[i].correlation < 0.99) {
            std::snprintf(line, sizeof line, " clip %zu heard with %d holes of 10 ms (correlation %.4f)", i,
                heard[i].holes, heard[i].correlation);
            said += line;
            if (heard[i].holes > 0) {
                const double ms = static_cast<double>(heard[i].firstHole) / 44.1;
                std::snprintf(line, sizeof line, ", the first %.0f ms into it", ms);
                said += line;
                said += ServerGlitch(ms);
            }
            said += ";";
        }
    }
    return said.empty() ? " every clip follows on at once" : said;
}

} // namespace kazune::test
