#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kazune::test {

// A recording of the null sink's monitor that a recorder outside the program
// writes to a file as raw 16-bit stereo 44100 Hz samples, read as it grows.
class GrowingRecording {
public:
    // `file` is a path as the recorder wrote it; under Wine a Unix path is
    // reached through drive Z:.
    explicit GrowingRecording(std::string file);
    // The file's path as this program reaches it.
    const std::string& Path() const { return m_file; }
    // Frames recorded so far; -1 if the file cannot be read.
    long Frames() const;
    // The interleaved samples from frame `from` to the end.
    std::vector<std::int16_t> From(long from) const;

private:
    std::string m_file;
};

// How `clips`, played one after another, came out in a recording.
struct Heard {
    bool allFound = true; // every clip was found, in order
    long firstStart = -1; // frame where the first clip begins
    long lastEnd = -1; // frame after the last clip found ends
    // Silence before each clip but the first, in frames, where the clip
    // before was found whole and this one's first sound was heard. A silence
    // inserted into a clip's own silent end or beginning is heard as one at
    // the join.
    std::vector<long> joins;
    int holes = 0; // clips not found whole and bit-exact where they begin
    // Of those, clips whose first sound was broken, found by their sound
    // further in; the join before such a clip is not counted.
    int brokenStarts = 0;
    int silences = 0; // joins with silence, and clips with a hole
    bool soundAfter = false; // anything but silence after the last clip, when it was whole
    long LongestJoin() const;
    // Joins with any silence: those that a clip queued late leaves, and
    // those that a drop in a clip's silent end leaves.
    int SilentJoins() const;
};

// Where `clip` begins at or after frame `from` of `recording`; -1 if nowhere.
long FindClipIn(const std::vector<std::int16_t>& recording, long from, const std::vector<std::int16_t>& clip);

Heard Hear(const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips);

// The same as text for a failure message.
std::string Describe(const Heard& heard);

double FramesToMs(long frames);

// A built-in clip's interleaved samples; empty if it has none.
std::vector<std::int16_t> ClipSamples(std::uint16_t clip);

} // namespace kazune::test
