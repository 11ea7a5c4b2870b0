/*
 * Makes one addition drill: four random numbers, their sum, the printed line and the size to show
 * it at. GenerateProblem fills the table row by row, reads each finished row back through NumberAt
 * for the sum, and returns everything by value. It does not touch g_digits, so storing the result
 * there is left to the caller.
 */
#include "problem.h"

#include <cstdio>
#include <random>

namespace kazune {

Problem g_digits;

int DisplayFontSize(DigitCount count)
{
    static constexpr std::array<int, DigitCount::kMax> kSizes = { 360, 300, 220, 180 };
    return kSizes[static_cast<std::size_t>(count.Index())];
}

std::int32_t NumberAt(const DigitTable& table, int number)
{
    const auto& row = table[static_cast<std::size_t>(number)];
    return ((row[0] * 10 + row[1]) * 10 + row[2]) * 10 + row[3];
}

MadeProblem GenerateProblem(DigitCount count, std::time_t second)
{
    // A 32-bit generator reseeded for every problem from the whole second.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(second));
    const auto draw = [&generator](std::uint32_t range) { return static_cast<std::int32_t>(generator() % range); };

    MadeProblem made;
    made.problem.count = count;
    // Numbers are right-aligned in the row: with three digits this is 4 - 3 = 1, so the thousands
    // place keeps its initial 0 and NumberAt still reads 0,3,0,5 as 305.
    const int firstPlace = kPlaces - count.Value();
    for (int number = 0; number < kNumbersPerProblem; ++number) {
        auto& row = made.problem.table[static_cast<std::size_t>(number)];
        for (int place = firstPlace; place < kPlaces; ++place) {
            // A number never begins with 0, so it has exactly `count` digits.
            row[static_cast<std::size_t>(place)] = place == firstPlace ? draw(9) + 1 : draw(10);
        }
        made.sum += NumberAt(made.problem.table, number);
        if (number > 0)
            made.text += '+';
        for (int place = firstPlace; place < kPlaces; ++place)
            made.text += static_cast<char>('0' + row[static_cast<std::size_t>(place)]);
    }

    // The largest sum is 4 × 9999 = 39996, so "=39996" and its terminator take 7 of the 16 bytes.
    char sum[16];
    std::snprintf(sum, sizeof sum, "=%ld", static_cast<long>(made.sum));
    made.text += sum;
    made.displaySize = DisplayFontSize(count);
    return made;
}

} // namespace kazune
