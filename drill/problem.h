#pragma once

#include "digit_count.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace kazune {

constexpr int kNumbersPerProblem = 4;
constexpr int kPlaces = 4;

// Four numbers by four places, highest place first: thousands, hundreds,
// tens, ones. Places above the problem's digit count hold 0.
using DigitTable = std::array<std::array<std::int32_t, kPlaces>, kNumbersPerProblem>;

struct Problem {
    DigitTable table {};
    // The count the problem was made with; a reading uses it, not whatever
    // the selector shows by then.
    DigitCount count = DigitCount::Of<1>();
};

// The current problem, one per program, overwritten by every new problem.
// Written only by the dialog while no reading is in progress.
extern Problem g_digits;

// Everything a new problem gives the dialog.
struct MadeProblem {
    Problem problem;
    std::int32_t sum = 0;
    std::string text; // "305+120+999+401=1825"
    int displaySize = 0; // tenths of a point
};

// The longest text: four four-digit numbers, three plus signs, "=" and a
// five-digit sum.
constexpr std::size_t kMaxProblemTextLength = 25;

// Display size in tenths of a point: 1 → 360, 2 → 300, 3 → 220, 4 → 180.
int DisplayFontSize(DigitCount count);

// Makes a problem with the generator reseeded from `second`, the clock's
// whole second: two problems of the same count made in the same second are
// the same problem.
MadeProblem GenerateProblem(DigitCount count, std::time_t second);

// The value of row `number` of a table: ((th × 10 + h) × 10 + t) × 10 + o.
std::int32_t NumberAt(const DigitTable& table, int number);

} // namespace kazune
