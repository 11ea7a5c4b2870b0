#include "drill_page.h"

#include "audio_output.h"
#include "reader.h"

#include <emscripten/bind.h>

#include <memory>
#include <utility>

namespace kazune {

namespace {

// The page has no sound output yet: every reading finds none at Open, and
// the drill goes on in the no-sound state (the title says 音が出ません), just
// as the desktop program does when there is no sound server.
class NoSoundInThisBuild final : public AudioOutput {
public:
    bool Open() override { return false; }
    bool Write(std::span<const std::byte> pcm) override
    {
        static_cast<void>(pcm);
        return false;
    }
    void WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done) override
    {
        static_cast<void>(reaction);
        done(false);
    }
    void WhenDrained(WaitDone done) override { done(false); }
    void Abort() override { }
};

std::unique_ptr<AudioOutput> MakeOutput()
{
    return std::make_unique<NoSoundInThisBuild>();
}

} // namespace

DrillPage::DrillPage(emscripten::val view)
    : m_view(std::move(view))
    , m_session(
          *this, &MakeOutput, [] { return std::time(nullptr); }, &ReaderTask::Start)
{
    const DrillScreen& ready = m_session.Screen();
    m_view.call<void>("setDisplay", ready.display);
    m_view.call<void>("setTitle", ready.title);
    m_view.call<void>("setStartCaption", ready.startCaption);
    for (int count = DigitCount::kMin; count <= DigitCount::kMax; ++count)
        m_view.call<void>("addCountEntry", DrillSession::CountEntry(*DigitCount::FromCount(count)));
    m_view.call<void>("setCount", m_session.Count().Index());
    SetEnabled("start", ready.startEnabled);
    SetEnabled("again", ready.againEnabled);
}

DrillPage::~DrillPage()
{
    m_session.CutOffReader();
}

void DrillPage::PressStart()
{
    if (m_session.Screen().startEnabled)
        m_session.OnClickedStart();
}

void DrillPage::PressAgain()
{
    if (m_session.Screen().againEnabled)
        m_session.OnClickedAgain();
}

void DrillPage::PressEscape()
{
    // A page cannot close its tab, as Escape closes the desktop's window;
    // it stops a reading instead.
    if (g_bReading.load() != 0 && m_session.Screen().startEnabled)
        m_session.OnClickedStart();
}

void DrillPage::ChooseCount(int index, bool withKeys)
{
    const auto count = DigitCount::FromIndex(index);
    if (!count)
        return;
    m_session.SetCount(*count);
    if (withKeys)
        m_session.CountChosen(*count);
}

void DrillPage::NoticeDue()
{
    m_session.NoticeDue();
}

void DrillPage::RunPosted()
{
    if (m_posted.empty())
        return;
    std::function<void()> work = std::move(m_posted.front());
    m_posted.pop_front();
    work();
}

void DrillPage::Show(const DrillScreen& screen, const DrillScreen& before)
{
    // The page fits the display's type to the window itself, so the
    // screen's point size is not used.
    if (screen.display != before.display)
        m_view.call<void>("setDisplay", screen.display);
    if (screen.startCaption != before.startCaption)
        m_view.call<void>("setStartCaption", screen.startCaption);
    if (screen.title != before.title)
        m_view.call<void>("setTitle", screen.title);
    if (screen.startEnabled && !before.startEnabled) {
        SetEnabled("start", true);
        if (std::exchange(m_focusToStart, false))
            m_view.call<void>("focusStart");
    }
    if (screen.againEnabled && !before.againEnabled)
        SetEnabled("again", true);
    if (!screen.againEnabled && before.againEnabled)
        DisableKeepingFocus("again", screen.startEnabled);
    if (!screen.startEnabled && before.startEnabled)
        DisableKeepingFocus("start", false);
}

void DrillPage::SetEnabled(const char* button, bool enabled)
{
    m_view.call<void>("setEnabled", std::string(button), enabled);
}

void DrillPage::DisableKeepingFocus(const char* button, bool startEnabled)
{
    // A disabled button lets the focus go to the page itself, where a screen
    // reader would lose its place; it goes to Start instead, now or once
    // Start is back.
    const bool hadFocus = m_view.call<bool>("hasFocus", std::string(button));
    SetEnabled(button, false);
    if (!hadFocus)
        return;
    if (startEnabled)
        m_view.call<void>("focusStart");
    else
        m_focusToStart = true;
}

bool DrillPage::StartHasFocus() const
{
    return m_focusToStart || m_view.call<bool>("hasFocus", std::string("start"));
}

void DrillPage::Tell(const Notice& notice)
{
    m_view.call<void>("tell", notice.text);
}

void DrillPage::WakeAfter(std::chrono::milliseconds delay)
{
    m_view.call<void>("wakeAfter", static_cast<double>(delay.count()));
}

void DrillPage::Post(std::function<void()> work)
{
    m_posted.push_back(std::move(work));
    m_view.call<void>("post");
}

} // namespace kazune

EMSCRIPTEN_BINDINGS(kazune_page)
{
    using kazune::DrillPage;
    emscripten::class_<DrillPage>("DrillPage")
        .constructor<emscripten::val>()
        .function("pressStart", &DrillPage::PressStart)
        .function("pressAgain", &DrillPage::PressAgain)
        .function("pressEscape", &DrillPage::PressEscape)
        .function("chooseCount", &DrillPage::ChooseCount)
        .function("noticeDue", &DrillPage::NoticeDue)
        .function("runPosted", &DrillPage::RunPosted);
}
