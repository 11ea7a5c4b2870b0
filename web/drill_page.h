#pragma once

#include "drill_session.h"

#include <emscripten/val.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace kazune {

class WebAudioOutput;

// The drill in a browser's page: the session's window, drawn by the page's
// script. The script hands in a view, an object that changes the page
// (setDisplay, setTitle, setStartCaption, setEnabled, focusStart, hasFocus,
// tell, wakeAfter, post, addCountEntry, setCount; and sound, which plays the
// clips: web_audio_output.h), and passes on the pupil's presses; the drill itself is the session's, as in the desktop
// programs. Everything runs on the page's one thread: readings are tasks on
// its event loop.
class DrillPage final : public DrillWindow {
public:
    explicit DrillPage(emscripten::val view);
    ~DrillPage() override;
    DrillPage(const DrillPage&) = delete;
    DrillPage& operator=(const DrillPage&) = delete;

    // Start, Again: pressed by a click, a tap or the keys. A press on a
    // button that is disabled does nothing.
    void PressStart();
    void PressAgain();
    // Escape: stops a reading, as Start does while it says "中止";
    // otherwise nothing.
    void PressEscape();
    // The selector now shows entry `index` (1桁 is 0); `withKeys`: chosen
    // while it had the focus. An index that names no entry changes nothing.
    void ChooseCount(int index, bool withKeys);

    // The view's wake-up (wakeAfter) is due.
    void NoticeDue();
    // The sound's wake-up (view.sound.wakeAfter) is due.
    void SoundDue();
    // Runs the oldest work that Post queued: the view calls this once for
    // every post, in order, from a task of its own.
    void RunPosted();

    // DrillWindow.
    void Show(const DrillScreen& screen, const DrillScreen& before) override;
    bool StartHasFocus() const override;
    void Tell(const Notice& notice) override;
    void WakeAfter(std::chrono::milliseconds delay) override;
    void Post(std::function<void()> work) override;

private:
    void SetEnabled(const char* button, bool enabled);
    void DisableAgain();

    emscripten::val m_view;
    // The output of the reading under way, if any: it sets and clears this.
    WebAudioOutput* m_output = nullptr;
    std::deque<std::function<void()>> m_posted;
    // Last: it goes first, while everything it may call is still here.
    DrillSession m_session;
};

} // namespace kazune
