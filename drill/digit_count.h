#pragma once

#include <optional>

namespace kazune {

// How many decimal digits every number of a problem has. The type can only
// hold 1 to 4: a count from outside (the selector's index, say) goes through
// FromIndex or FromCount, which refuse anything else, so a bad count never
// reaches the digit table.
class DigitCount {
public:
    static constexpr int kMin = 1;
    static constexpr int kMax = 4;

    template <int N> static constexpr DigitCount Of()
    {
        static_assert(N >= kMin && N <= kMax, "a digit count is 1 to 4");
        return DigitCount(N);
    }

    static constexpr std::optional<DigitCount> FromCount(int count)
    {
        if (count < kMin || count > kMax)
            return std::nullopt;
        return DigitCount(count);
    }

    // The selector lists 1桁 to 4桁, so its index is the count less one.
    static constexpr std::optional<DigitCount> FromIndex(int index)
    {
        if (index < 0 || index > kMax - kMin)
            return std::nullopt;
        return DigitCount(index + kMin);
    }

    constexpr int Value() const { return m_count; }
    constexpr int Index() const { return m_count - kMin; }

    friend constexpr bool operator==(DigitCount a, DigitCount b) { return a.m_count == b.m_count; }
    friend constexpr bool operator!=(DigitCount a, DigitCount b) { return !(a == b); }

private:
    constexpr explicit DigitCount(int count)
        : m_count(count)
    {
    }

    int m_count;
};

} // namespace kazune
