#include "drill_page.h"

#include "page_clips.h"
#include "reader.h"
#include "reading_order.h"
#include "wave.h"
#include "web_audio_output.h"

#include <emscripten/bind.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kazune {

DrillPage::DrillPage(emscripten::val view)
    : m_view(std::move(view))
    , m_session(
          *this,
          [this]() -> std::unique_ptr<AudioOutput> {
              return std::make_unique<WebAudioOutput>(m_view["sound"], m_output);
          },
          [] { return std::time(nullptr); }, &ReaderTask::Start)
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

void DrillPage::SoundDue()
{
    if (m_output)
        m_output->Wake();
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
    if (screen.startEnabled && !before.startEnabled)
        SetEnabled("start", true);
    if (screen.againEnabled && !before.againEnabled)
        SetEnabled("again", true);
    if (!screen.againEnabled && before.againEnabled)
        DisableAgain();
    // Start keeps the focus while it is disabled (page.js).
    if (!screen.startEnabled && before.startEnabled)
        SetEnabled("start", false);
}

void DrillPage::SetEnabled(const char* button, bool enabled)
{
    m_view.call<void>("setEnabled", std::string(button), enabled);
}

void DrillPage::DisableAgain()
{
    // A disabled button lets the focus go to the page itself, where a screen
    // reader would lose its place; it goes to Start instead, which can take
    // it even while it is disabled.
    const bool hadFocus = m_view.call<bool>("hasFocus", std::string("again"));
    SetEnabled("again", false);
    if (hadFocus)
        m_view.call<void>("focusStart");
}

bool DrillPage::StartHasFocus() const
{
    return m_view.call<bool>("hasFocus", std::string("start"));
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

namespace {

emscripten::val ClipNumbers()
{
    emscripten::val numbers = emscripten::val::array();
    for (ClipId clip : AllClips())
        numbers.call<void>("push", static_cast<int>(clip));
    return numbers;
}

// A decoded clip from the page: one Float32Array for each channel, as the
// browser decoded it, at `sampleRate`; kept as interleaved 16-bit samples.
// A clip of one channel is kept as two, the same in each: the page's clips
// file holds one channel of clips whose two are the same, and the program
// plays stereo.
void KeepClip(int clip, double sampleRate, const emscripten::val& channelData)
{
    const auto channels = channelData["length"].as<std::size_t>();
    if (clip < 0 || clip > 0xffff || channels < 1 || channels > 0xffff || !(sampleRate >= 1 && sampleRate < 1e9))
        return;
    const auto frames = channelData[0]["length"].as<std::size_t>();
    for (std::size_t channel = 1; channel < channels; ++channel) {
        if (channelData[channel]["length"].as<std::size_t>() != frames)
            return;
    }
    const std::size_t kept = channels == 1 ? 2 : channels;
    // Written where the clip is kept: the page's clips are most of what
    // the program holds, and handing them in is on the way to a page that
    // can start.
    const std::span<std::int16_t> samples = KeepPageClip(static_cast<std::uint16_t>(clip),
        static_cast<std::uint16_t>(kept), static_cast<std::uint32_t>(sampleRate), frames);
    if (samples.empty())
        return;
    std::vector<float> data(frames);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        emscripten::val(emscripten::typed_memory_view(data.size(), data.data()))
            .call<void>("set", channelData[channel]);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int16_t sample = SampleFromFloat(data[i]);
            samples[i * kept + channel] = sample;
            if (kept != channels)
                samples[i * kept + 1] = sample;
        }
    }
}

} // namespace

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
        .function("runPosted", &DrillPage::RunPosted)
        .function("soundDue", &DrillPage::SoundDue);
    emscripten::function("clipNumbers", &kazune::ClipNumbers);
    emscripten::function("keepClip", &kazune::KeepClip);
}
