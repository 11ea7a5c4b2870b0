#pragma once

#include <chrono>
#include <string>

namespace kazune {

// A line for a screen reader to speak, and when.
struct Notice {
    // UTF-8; empty tells nothing.
    std::string text;
    // The problem with its sum, when the line tells it: a front end may have
    // it spoken from the display itself.
    std::string problem;
    // What of the line no control says by its own text: the sound lost or
    // back, a reading cut short. Start's captions and the chosen count are
    // the buttons' and the selector's own.
    std::string news;
    // How long the notice waits before it is told. A notice that comes in
    // the meantime takes its place, or is told after it in the same line.
    std::chrono::milliseconds delay { 0 };
    // Whether this notice takes the place of one still waiting (true) or
    // follows it in the same line (false).
    bool replacesWaiting = true;
};

// `first` and then `then`, told as one line.
Notice FollowedBy(Notice first, const Notice& then);

// What a pupil who cannot see the screen is told about the drill, and when,
// free of any toolkit: each call reports an event of the drill and returns
// the notice for it.
//
// The problem with its sum is told once per reading, when it is time to
// check it: when the reading has been heard to its end, once a stop has
// taken effect, or at once when the reading found no sound. Never when a
// reading starts, where it would give the sum away before the numbers are
// heard. A reading whose sound broke off part-way was not heard whole: its
// sum is kept back, and the pupil is told that もう一度 reads it again.
//
// Start's new caption is told when it changes while Start keeps the focus
// (a screen reader says it by itself when the focus moves to Start). The
// no-sound state is told when it begins (with the end of the reading that
// found it) and when it ends.
class DrillAnnouncer {
public:
    // A reading of `problem` (the shown text) has started and Start now says
    // "中止"; `startKeepsFocus`: Start had the focus before and has it now.
    Notice ReadingStarted(std::string problem, bool startKeepsFocus);

    // The reading has ended: heard to its end, ended for want of sound, or
    // (`stopped`) stopped by the pupil; Start now says "次へ".
    // `startKeepsFocus`: Start had the focus and has it (or gets it back) now.
    Notice ReadingEnded(bool stopped, bool startKeepsFocus);

    // Whether the sound of the reading in progress is heard.
    Notice SoundChanged(bool playing);

    // The pupil chose `entry` (for instance "3桁") in the digit selector.
    static Notice CountChosen(const std::string& entry);

    // How long "中止" waits: a reading that finds no sound ends within a
    // few milliseconds, and then only its end is told.
    static constexpr std::chrono::milliseconds kStartDelay { 250 };

private:
    std::string m_problem;
    bool m_reading = false;
    bool m_soundLost = false; // the no-sound state
    bool m_lostUntold = false; // it began during the reading, and is told at its end
    bool m_heard = false; // the reading's sound was heard
    bool m_brokeOff = false; // and then failed
};

} // namespace kazune
