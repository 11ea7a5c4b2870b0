/*
 * Turns a problem into the sequence of voice clips that reads it aloud, and keeps the list of clip
 * ids that exist. ReadingOrder builds ids arithmetically from digit and place, which works because
 * AllClips lays out the digit clips by the same digit × scale rule. IsClip checks an id against
 * that list.
 */
#include "reading_order.h"

#include <algorithm>

namespace kazune {

const std::array<ClipId, kClipCount>& AllClips()
{
    static const std::array<ClipId, kClipCount> clips = [] {
        // Four scales of nine digits give 36 ids, and the phrases bring that to 40. The writes are
        // unchecked, so a clip added here needs kClipCount raised with it.
        std::array<ClipId, kClipCount> all {};
        std::size_t i = 0;
        for (int scale = 1; scale <= 1000; scale *= 10) {
            for (int digit = 1; digit <= 9; ++digit)
                all[i++] = static_cast<ClipId>(digit * scale);
        }
        for (ClipId phrase : { CLIP_OPENING, CLIP_CLOSING, CLIP_AFTER_NUMBER_2, CLIP_AFTER_NUMBER_1 })
            all[i++] = phrase;
        return all;
    }();
    return clips;
}

bool IsClip(ClipId clip)
{
    const auto& all = AllClips();
    return std::find(all.begin(), all.end(), clip) != all.end();
}

std::vector<ReadingStep> ReadingOrder(const Problem& problem)
{
    static constexpr std::array<int, kPlaces> kPlaceValue = { 1000, 100, 10, 1 };

    std::vector<ReadingStep> order;
    order.reserve(kLongestReading);
    order.push_back({ CLIP_OPENING, true });
    const int firstPlace = kPlaces - problem.count.Value();
    for (const auto& row : problem.table) {
        for (int place = firstPlace; place < kPlaces; ++place) {
            const std::int32_t digit = row[static_cast<std::size_t>(place)];
            // A zero in a place is silent: 305 is read as 300, 5. Anything that
            // is not a digit has no clip and is skipped the same way.
            if (digit < 1 || digit > 9)
                continue;
            order.push_back({ static_cast<ClipId>(digit * kPlaceValue[static_cast<std::size_t>(place)]), true });
        }
        // These follow even a number whose places are all zero, which then has no digit clip
        // before them.
        order.push_back({ CLIP_AFTER_NUMBER_1, true });
        order.push_back({ CLIP_AFTER_NUMBER_2, true });
    }
    order.push_back({ CLIP_CLOSING, false });
    return order;
}

} // namespace kazune
