#include "drill_announcer.h"

#include <initializer_list>

namespace kazune {

namespace {

const std::string kStop = "中止";
const std::string kNext = "次へ";
const std::string kNoSound = "音が出ません";
const std::string kSoundBack = "音が出ます";
const std::string kBrokeOff = "読み上げが途中で切れました。もう一度で初めから聞けます";
const std::string kCount = "桁数";

// The parts that are not empty, one line, a space between them.
std::string Line(std::initializer_list<std::string> parts)
{
    std::string line;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        if (!line.empty())
            line += ' ';
        line += part;
    }
    return line;
}

} // namespace

Notice FollowedBy(Notice first, const Notice& then)
{
    first.text = Line({ first.text, then.text });
    first.problem = Line({ first.problem, then.problem });
    first.news = Line({ first.news, then.news });
    first.delay = then.delay;
    first.replacesWaiting = then.replacesWaiting;
    return first;
}

Notice DrillAnnouncer::ReadingStarted(std::string problem, bool startKeepsFocus)
{
    m_problem = std::move(problem);
    m_reading = true;
    m_heard = false;
    m_brokeOff = false;
    if (!startKeepsFocus)
        return {};
    return { kStop, {}, {}, kStartDelay, true };
}

Notice DrillAnnouncer::ReadingEnded(bool stopped, bool startKeepsFocus)
{
    if (!m_reading)
        return {};
    m_reading = false;
    const std::string noSound = m_lostUntold ? kNoSound : std::string();
    m_lostUntold = false;
    const std::string caption = startKeepsFocus ? kNext : std::string();
    // A pupil who stopped wants the answer whatever the sound did; one whose
    // reading broke off has heard only part of the numbers.
    const bool brokeOff = !stopped && m_heard && m_brokeOff;
    const std::string problem = brokeOff ? std::string() : m_problem;
    const std::string news = Line({ noSound, brokeOff ? kBrokeOff : std::string() });
    return { Line({ noSound, caption, brokeOff ? kBrokeOff : m_problem }), problem, news, {}, true };
}

Notice DrillAnnouncer::SoundChanged(bool playing)
{
    if (playing) {
        if (m_reading)
            m_heard = true;
        if (!m_soundLost)
            return {};
        m_soundLost = false;
        m_lostUntold = false;
        // Told beside a "中止" that is still waiting, not in its place.
        return { kSoundBack, {}, kSoundBack, {}, false };
    }
    if (m_reading)
        m_brokeOff = m_heard;
    if (m_soundLost)
        return {};
    m_soundLost = true;
    // The reading ends right after its sound fails: told with its end.
    if (m_reading) {
        m_lostUntold = true;
        return {};
    }
    return { kNoSound, {}, kNoSound, {}, true };
}

Notice DrillAnnouncer::CountChosen(const std::string& entry)
{
    return { Line({ kCount, entry }), {}, {}, {}, true };
}

} // namespace kazune
