/*
 * Checks the arithmetic drill below the dialog: the limits on a digit count, the making of a
 * problem from a count and a second, and the order in which a problem's clips are read. No window
 * or sound is involved. Generated problems go through GenerateProblem and on into ReadingOrder,
 * where sizes and clip numbers are checked against bounds. Exact clip sequences are checked on
 * hand-picked numbers instead, which MakeTable lays out as a problem's digit table. Seconds are
 * passed in as plain numbers rather than taken from the clock, and the tests share no mutable
 * state, so they can run in any order.
 */
#include "problem.h"
#include "reading_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace kazune {
namespace {

// Digits are peeled off from the units upward and stored right-aligned, so 305 ends its row with
// 3, 0, 5 and any places before them hold 0. Nothing checks that the numbers have as many digits
// as the count says; the caller must keep the two in step.
Problem MakeTable(DigitCount count, std::array<std::int32_t, 4> numbers)
{
    Problem problem;
    problem.count = count;
    for (std::size_t n = 0; n < numbers.size(); ++n) {
        std::int32_t value = numbers[n];
        for (int place = kPlaces - 1; place >= 0; --place) {
            problem.table[n][static_cast<std::size_t>(place)] = value % 10;
            value /= 10;
        }
    }
    return problem;
}

// Drops the stopAfter flags so that a reading can be compared with a plain list of clip numbers;
// the flags are checked separately.
std::vector<ClipId> Clips(const std::vector<ReadingStep>& order)
{
    std::vector<ClipId> clips;
    for (const auto& step : order)
        clips.push_back(step.clip);
    return clips;
}

// Listed in index order, from one digit to four.
std::array<DigitCount, 4> AllCounts()
{
    return { DigitCount::Of<1>(), DigitCount::Of<2>(), DigitCount::Of<3>(), DigitCount::Of<4>() };
}

TEST(DigitCountTest, RefusesEverythingOutsideOneToFour)
{
    // Indexes run from 0 to 3 and counts from 1 to 4, so the edges differ: 4 is refused as an
    // index but is a valid count, and 0 the other way round.
    for (int index : { -100, -1, 4, 5, 1000 })
        EXPECT_FALSE(DigitCount::FromIndex(index).has_value()) << index;
    for (int count : { -1, 0, 5, 40 })
        EXPECT_FALSE(DigitCount::FromCount(count).has_value()) << count;
    for (int index = 0; index < 4; ++index) {
        const auto count = DigitCount::FromIndex(index);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->Value(), index + 1);
        EXPECT_EQ(count->Index(), index);
        EXPECT_EQ(DigitCount::FromCount(index + 1), count);
    }
}

TEST(DisplayFontSizeTest, ShrinksWithTheCount)
{
    // The dialog's tests spell out the same four sizes, so a change here has to be made there too.
    const std::array<int, 4> expected = { 360, 300, 220, 180 };
    for (DigitCount count : AllCounts())
        EXPECT_EQ(DisplayFontSize(count), expected[static_cast<std::size_t>(count.Index())]);
}

// Properties every problem must have, checked for every count over a day's
// worth of seconds spread across several years.
TEST(GenerateProblemTest, PropertiesHoldForEveryCountAndManySeconds)
{
    // Picked by the count's index, 0 for one digit. Neither a number nor the sum may start with a
    // zero.
    const std::regex textForm[] = {
        std::regex(R"(^[1-9]\+[1-9]\+[1-9]\+[1-9]=[1-9][0-9]*$)"),
        std::regex(R"(^[1-9][0-9]\+[1-9][0-9]\+[1-9][0-9]\+[1-9][0-9]=[1-9][0-9]*$)"),
        std::regex(R"(^[1-9][0-9]{2}\+[1-9][0-9]{2}\+[1-9][0-9]{2}\+[1-9][0-9]{2}=[1-9][0-9]*$)"),
        std::regex(R"(^[1-9][0-9]{3}\+[1-9][0-9]{3}\+[1-9][0-9]{3}\+[1-9][0-9]{3}=[1-9][0-9]*$)"),
    };
    for (DigitCount count : AllCounts()) {
        const int k = count.Value();
        // The smallest and largest numbers with k digits: for k = 3, low grows from 1 to 100 and
        // high is 999.
        std::int32_t low = 1;
        for (int i = 1; i < k; ++i)
            low *= 10;
        const std::int32_t high = low * 10 - 1;
        // One set per place, gathered over all the seconds for one count and judged after the
        // loop.
        std::array<std::set<std::int32_t>, kPlaces> seenDigits;

        // Steps of 7 over 20,000 seconds give 2,858 problems for each count.
        for (std::time_t second = 1'700'000'000; second < 1'700'000'000 + 20'000; second += 7) {
            const MadeProblem made = GenerateProblem(count, second);
            SCOPED_TRACE(made.text);
            ASSERT_EQ(made.problem.count, count);
            std::int32_t sum = 0;
            std::string numbers;
            for (int n = 0; n < kNumbersPerProblem; ++n) {
                const auto& row = made.problem.table[static_cast<std::size_t>(n)];
                for (int place = 0; place < kPlaces; ++place) {
                    const std::int32_t digit = row[static_cast<std::size_t>(place)];
                    // Numbers sit at the right of the row: with k = 2 the last two places are
                    // drawn, the first of them from 1 to 9 so that the number keeps its length,
                    // the other from 0 to 9.
                    if (place < kPlaces - k) {
                        ASSERT_EQ(digit, 0) << "a place above the count is drawn";
                    } else if (place == kPlaces - k) {
                        ASSERT_GE(digit, 1);
                        ASSERT_LE(digit, 9);
                        seenDigits[static_cast<std::size_t>(place)].insert(digit);
                    } else {
                        ASSERT_GE(digit, 0);
                        ASSERT_LE(digit, 9);
                        seenDigits[static_cast<std::size_t>(place)].insert(digit);
                    }
                }
                const std::int32_t value = NumberAt(made.problem.table, n);
                ASSERT_GE(value, low);
                ASSERT_LE(value, high);
                sum += value;
                // The expected text is rebuilt from the table, so the table, the sum and the text
                // cannot drift apart unnoticed.
                numbers += (n > 0 ? "+" : "") + std::to_string(value);
            }
            ASSERT_EQ(made.sum, sum);
            ASSERT_EQ(made.text, numbers + "=" + std::to_string(sum));
            ASSERT_TRUE(std::regex_match(made.text, textForm[count.Index()]));
            ASSERT_EQ(std::count(made.text.begin(), made.text.end(), '+'), 3);
            // The shortest text has four digits, three plus signs, the equals sign and a one-digit
            // sum, as in 1+1+1+1=4: 9 characters.
            ASSERT_GE(made.text.size(), 9u);
            ASSERT_LE(made.text.size(), kMaxProblemTextLength);
            ASSERT_EQ(made.displaySize, DisplayFontSize(count));
        }
        // Over so many problems every allowed digit turns up in every drawn place.
        for (int place = kPlaces - k; place < kPlaces; ++place) {
            // Each place gets 11,432 digits per count, four from each problem, so a missing digit
            // points to the generator's range and not to chance.
            const auto& seen = seenDigits[static_cast<std::size_t>(place)];
            EXPECT_EQ(seen.size(), place == kPlaces - k ? 9u : 10u) << "count " << k << " place " << place;
        }
    }
}

TEST(GenerateProblemTest, SameSecondSameProblemOtherSecondsOtherProblems)
{
    for (DigitCount count : AllCounts()) {
        std::set<std::string> texts;
        // With 200 seconds there are 19,900 pairs of problems; over 6,561 one-digit forms, about
        // three pairs would match if all forms were equally likely. Hence the allowance of five
        // repeats.
        const int seconds = 200;
        for (std::time_t second = 1'800'000'000; second < 1'800'000'000 + seconds; ++second) {
            const MadeProblem first = GenerateProblem(count, second);
            const MadeProblem again = GenerateProblem(count, second);
            EXPECT_EQ(first.problem.table, again.problem.table);
            EXPECT_EQ(first.text, again.text);
            texts.insert(first.text);
        }
        // One-digit problems have only 9^4 forms, so a rare repeat is fair;
        // a generator not reseeded per second would give one or two texts.
        EXPECT_GE(texts.size(), static_cast<std::size_t>(seconds - 5)) << "count " << count.Value();
    }
}

TEST(GenerateProblemTest, FourDigitTextsAreTwentyFourOrTwentyFiveLong)
{
    for (std::time_t second = 0; second < 2000; ++second) {
        const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), second);
        EXPECT_GE(made.sum, 4000);
        EXPECT_LE(made.sum, 39996);
        // Four 4-digit numbers, three plus signs and the equals sign take 20 characters, and the
        // sum adds 4 or, from 10000 up, 5.
        EXPECT_EQ(made.text.size(), made.sum >= 10000 ? 25u : 24u) << made.text;
    }
}

// One worked reading. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct OrderCase {
    const char* name;
    DigitCount count;
    std::array<std::int32_t, 4> numbers;
    std::vector<ClipId> clips;

    // GoogleTest finds this by argument lookup and prints the name on a failure instead of the
    // struct's raw bytes.
    friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
};

class ReadingOrderTest : public testing::TestWithParam<OrderCase> { };

TEST_P(ReadingOrderTest, ReadsNonZeroPlacesThenBothPhrases)
{
    const OrderCase& c = GetParam();
    const auto order = ReadingOrder(MakeTable(c.count, c.numbers));
    EXPECT_EQ(Clips(order), c.clips);
    // A stop is honoured after every clip but the closing one.
    ASSERT_FALSE(order.empty());
    // Written as i + 1 < size because size() - 1 would wrap round on an empty order.
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        EXPECT_TRUE(order[i].stopAfter) << "clip " << i;
    EXPECT_FALSE(order.back().stopAfter);
}

// Each reading starts with 10000 and ends with 10001, and each number is followed by 10003, 10002.
// Zero places are skipped: 305 is read as 300, 5 and 120 as 100, 20.
INSTANTIATE_TEST_SUITE_P(Examples, ReadingOrderTest,
    testing::Values(OrderCase { "threeDigits", DigitCount::Of<3>(), { 305, 120, 999, 401 },
                        { 10000, 300, 5, 10003, 10002, 100, 20, 10003, 10002, 900, 90, 9, 10003, 10002, 400, 1, 10003,
                            10002, 10001 } },
        OrderCase { "oneDigit", DigitCount::Of<1>(), { 3, 1, 4, 1 },
            { 10000, 3, 10003, 10002, 1, 10003, 10002, 4, 10003, 10002, 1, 10003, 10002, 10001 } },
        OrderCase { "roundTens", DigitCount::Of<2>(), { 30, 11, 90, 47 },
            { 10000, 30, 10003, 10002, 10, 1, 10003, 10002, 90, 10003, 10002, 40, 7, 10003, 10002, 10001 } },
        OrderCase { "thousandsWithZeros", DigitCount::Of<4>(), { 1001, 1000, 9090, 2305 },
            { 10000, 1000, 1, 10003, 10002, 1000, 10003, 10002, 9000, 90, 10003, 10002, 2000, 300, 5, 10003, 10002,
                10001 } },
        OrderCase { "longest", DigitCount::Of<4>(), { 1234, 5678, 9999, 2468 },
            { 10000, 1000, 200, 30, 4, 10003, 10002, 5000, 600, 70, 8, 10003, 10002, 9000, 900, 90, 9, 10003, 10002,
                2000, 400, 60, 8, 10003, 10002, 10001 } },
        OrderCase { "shortestFourDigits", DigitCount::Of<4>(), { 1000, 2000, 3000, 9000 },
            { 10000, 1000, 10003, 10002, 2000, 10003, 10002, 3000, 10003, 10002, 9000, 10003, 10002, 10001 } }),
    [](const testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.name); });

// Every generated problem's reading stays within the bounds and names only
// real clips.
TEST(ReadingOrderBoundsTest, GeneratedProblemsUseOnlyTheFortyClips)
{
    std::set<ClipId> heard;
    for (DigitCount count : { DigitCount::Of<1>(), DigitCount::Of<2>(), DigitCount::Of<3>(), DigitCount::Of<4>() }) {
        for (std::time_t second = 0; second < 3000; ++second) {
            const auto order = ReadingOrder(GenerateProblem(count, second).problem);
            ASSERT_GE(order.size(), kShortestReading);
            ASSERT_LE(order.size(), kLongestReading);
            // A one-digit number is never 0, so it takes exactly one clip: 1 + 4 × (1 + 2) + 1 =
            // 14. Four numbers without zeros at four digits give the upper bound, 1 + 4 × (4 + 2)
            // + 1 = 26.
            if (count == DigitCount::Of<1>()) {
                ASSERT_EQ(order.size(), kShortestReading);
            }
            for (const auto& step : order) {
                ASSERT_NE(step.clip, 0);
                ASSERT_TRUE(IsClip(step.clip)) << step.clip;
                heard.insert(step.clip);
            }
        }
    }
    EXPECT_EQ(kShortestReading, 14u);
    EXPECT_EQ(kLongestReading, 26u);
    // Between them, the problems use every one of the forty clips.
    EXPECT_EQ(heard.size(), kClipCount);
}

TEST(ClipsTest, FortyDistinctClipsNamedByTheirValue)
{
    const auto& all = AllClips();
    const std::set<ClipId> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), kClipCount);
    for (int clip : { 1, 9, 10, 90, 100, 900, 1000, 9000, 10000, 10001, 10002, 10003 })
        EXPECT_TRUE(IsClip(static_cast<ClipId>(clip))) << clip;
    // Numbers such as 11 and 101 need two clips, so they are not clips themselves; 0 stands for a
    // place that is not read, and 10004 is just past the last phrase.
    for (int clip : { 0, 11, 99, 101, 1001, 9999, 10004, 65535 })
        EXPECT_FALSE(IsClip(static_cast<ClipId>(clip))) << clip;
}

} // namespace
} // namespace kazune
