/*
 * Reference data for readings: a table of clip lengths in seconds, and the problem that takes the
 * most clips to read.
 */
#pragma once

#include "problem.h"
#include "reading_order.h"

#include <map>

namespace kazune::test {

// The length of every clip's samples in seconds: the pace of a reading.
inline const std::map<ClipId, double>& ExpectedClipSeconds()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    // Each digit 1 to 9 has a key at each of the four places: 1234 is covered by 1000, 200, 30 and
    // 4, or 0.493 + 0.633 + 0.824 + 0.247 = 2.197 seconds.
    static const std::map<ClipId, double> seconds = {
        { 1, 0.412 },
        { 2, 0.257 },
        { 3, 0.485 },
        { 4, 0.247 },
        { 5, 0.226 },
        { 6, 0.488 },
        { 7, 0.409 },
        { 8, 0.366 },
        { 9, 0.401 },
        { 10, 0.450 },
        { 20, 0.713 },
        { 30, 0.824 },
        { 40, 0.723 },
        { 50, 0.569 },
        { 60, 0.810 },
        { 70, 0.801 },
        { 80, 0.705 },
        { 90, 0.723 },
        { 100, 0.351 },
        { 200, 0.633 },
        { 300, 0.781 },
        { 400, 0.743 },
        { 500, 0.551 },
        { 600, 0.769 },
        { 700, 0.740 },
        { 800, 0.705 },
        { 900, 0.749 },
        { 1000, 0.493 },
        { 2000, 0.705 },
        { 3000, 0.804 },
        { 4000, 0.795 },
        { 5000, 0.592 },
        { 6000, 0.816 },
        { 7000, 0.917 },
        { 8000, 0.731 },
        { 9000, 0.758 },
        { CLIP_OPENING, 1.556 },
        { CLIP_CLOSING, 0.351 },
        { CLIP_AFTER_NUMBER_2, 0.377 },
        { CLIP_AFTER_NUMBER_1, 0.398 },
    };
    return seconds;
}

// The longest reading there is: four digits and no zero, 1234+5678+9123+4567,
// 26 clips and 25 joins.
inline Problem LongestReading()
{
    Problem problem;
    problem.count = DigitCount::Of<4>();
    // Each row is one number, leading digit first, and fills all four columns that the count
    // announces.
    problem.table = { { { 1, 2, 3, 4 }, { 5, 6, 7, 8 }, { 9, 1, 2, 3 }, { 4, 5, 6, 7 } } };
    return problem;
}

} // namespace kazune::test
