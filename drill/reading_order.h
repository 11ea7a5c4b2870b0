#pragma once

#include "problem.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kazune {

// The number of a voice clip. A digit's clip is its value in its place:
// 7 in the tens place is clip 70.
using ClipId = std::uint16_t;

constexpr ClipId CLIP_OPENING = 10000;
constexpr ClipId CLIP_CLOSING = 10001;
constexpr ClipId CLIP_AFTER_NUMBER_2 = 10002;
constexpr ClipId CLIP_AFTER_NUMBER_1 = 10003;

// All forty clips: 1–9, 10–90, 100–900, 1000–9000 and the four phrases.
constexpr std::size_t kClipCount = 40;
const std::array<ClipId, kClipCount>& AllClips();
bool IsClip(ClipId clip);

struct ReadingStep {
    ClipId clip;
    // Whether a request to stop is honoured once this clip has played.
    bool stopAfter;

    friend bool operator==(const ReadingStep& a, const ReadingStep& b)
    {
        return a.clip == b.clip && a.stopAfter == b.stopAfter;
    }
};

// Bounds of a reading: one digit clip per number at least, four at most,
// with the opening, the closing and two phrases after every number.
constexpr std::size_t kShortestReading = 1 + kNumbersPerProblem * 3 + 1;
constexpr std::size_t kLongestReading = 1 + kNumbersPerProblem * 6 + 1;

// The clips that read `problem` aloud, in playing order: the opening phrase,
// each number's non-zero places highest first, each followed by the two
// after-number phrases, then the closing phrase. A stop is honoured after
// every clip but the closing one.
std::vector<ReadingStep> ReadingOrder(const Problem& problem);

} // namespace kazune
