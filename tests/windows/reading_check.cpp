// Compares what a recording of the sound heard holds with the reading of a
// problem: reading_check RECORDING FROM_FRAME PROBLEM whole|stopped
//   RECORDING  raw 16-bit stereo 44100 Hz samples of the null sink
//   FROM_FRAME where to start looking (the recording's length when the
//              reading was started)
//   PROBLEM    the display's text, "3+5+2+1=11"
//   whole      the whole reading, clip after clip in order, nothing after
//   stopped    the reading up to a clip's end, nothing after it
// Prints what was heard, and on a last line of its own "silences N": the
// joins with silence and the clips with a hole, which the caller weighs
// against a bare player's in the same run. Exit 0 when the clips were heard
// in order (and, stopped, up to a clip's end) with nothing after; 1 when
// not.
//
// reading_check play PROBLEM plays the problem's reading with the bare
// player, every clip queued at once: Wine's own drops in the same run.
#include "bare_player.h"
#include "clip_bank.h"
#include "console_out.h"
#include "problem.h"
#include "reading_order.h"
#include "recording.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kazune {
namespace {

using test::Out;

std::optional<Problem> Parse(const std::string& text)
{
    std::vector<std::string> numbers(1);
    std::string sum;
    bool inSum = false;
    for (const char c : text) {
        if (c == '+' && !inSum)
            numbers.emplace_back();
        else if (c == '=' && !inSum)
            inSum = true;
        else if (c >= '0' && c <= '9')
            (inSum ? sum : numbers.back()) += c;
        else
            return std::nullopt;
    }
    if (numbers.size() != kNumbersPerProblem || sum.empty())
        return std::nullopt;
    const auto count = DigitCount::FromCount(static_cast<int>(numbers[0].size()));
    if (!count)
        return std::nullopt;
    Problem problem;
    problem.count = *count;
    long total = 0;
    for (int row = 0; row < kNumbersPerProblem; ++row) {
        const std::string& number = numbers[static_cast<std::size_t>(row)];
        if (number.size() != numbers[0].size() || number[0] == '0')
            return std::nullopt;
        const std::size_t offset = static_cast<std::size_t>(kPlaces) - number.size();
        for (std::size_t i = 0; i < number.size(); ++i)
            problem.table[static_cast<std::size_t>(row)][offset + i] = number[i] - '0';
        total += std::atol(number.c_str());
    }
    if (total != std::atol(sum.c_str()))
        return std::nullopt;
    return problem;
}

} // namespace
} // namespace kazune

int main(int argc, char** argv)
{
    using namespace kazune;
    const bool play = argc == 3 && std::strcmp(argv[1], "play") == 0;
    if (argc != 5 && !play) {
        Out("usage: reading_check RECORDING FROM_FRAME PROBLEM whole|stopped\n"
            "       reading_check play PROBLEM\n");
        return 2;
    }
    const char* const text = play ? argv[2] : argv[3];
    const auto problem = Parse(text);
    if (!problem) {
        Out(std::string("not a problem: ") + text + "\n");
        return 1;
    }
    const std::vector<ReadingStep> order = ReadingOrder(*problem);
    std::vector<std::vector<std::int16_t>> clips;
    for (const ReadingStep& step : order)
        clips.push_back(test::ClipSamples(step.clip));
    if (play)
        return test::PlayBare(clips) ? 0 : 1;

    const test::GrowingRecording file(argv[1]);
    const long from = std::atol(argv[2]);
    const std::string mode = argv[4];
    const std::vector<std::int16_t> recording = file.From(from);

    // The clips heard: all of them, or for a stop the longest beginning of
    // the reading that was heard in order.
    std::size_t count = clips.size();
    test::Heard heard = test::Hear(recording, clips);
    if (mode == "stopped") {
        while (!heard.allFound && count > 1) {
            --count;
            heard = test::Hear(recording, { clips.begin(), clips.begin() + static_cast<std::ptrdiff_t>(count) });
        }
    }
    std::string problems;
    if (!heard.allFound)
        problems += "; the clips were not heard in order";
    if (mode == "stopped" && count == clips.size())
        problems += "; the reading was not stopped";
    if (heard.soundAfter)
        problems += "; sound after the last clip";
    // Where the clips that were not heard whole are, for the report.
    std::string broken;
    long at = 0;
    for (std::size_t i = 0; heard.holes > 0 && i < count; ++i) {
        const long start = test::FindClipIn(recording, at, clips[i]);
        if (start < 0)
            break;
        const auto& clip = clips[i];
        const bool whole = static_cast<std::size_t>(start) * 2 + clip.size() <= recording.size()
            && std::memcmp(&recording[static_cast<std::size_t>(start) * 2], clip.data(), clip.size() * 2) == 0;
        if (!whole)
            broken += " " + std::to_string(i + 1) + " (clip " + std::to_string(order[i].clip) + ")";
        at = start + static_cast<long>(clip.size() / 4);
    }
    Out("heard " + std::to_string(count) + " of " + std::to_string(clips.size()) + " clips from frame "
        + std::to_string(from) + " (" + std::to_string(recording.size() / 2)
        + " frames recorded since): " + test::Describe(heard) + (broken.empty() ? "" : "; not whole: clip" + broken)
        + (problems.empty() ? "" : " —" + problems.substr(1)) + "\nsilences " + std::to_string(heard.silences) + "\n");
    return problems.empty() ? 0 : 1;
}
