#include "pulse_output.h"

#include "wave.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

namespace kazune {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// The stream's target buffer. Small, so that the first sample is heard soon
// after a reading starts; the server adjusts the sink's latency to it.
constexpr microseconds kTargetLatency { 20'000 };
constexpr std::chrono::seconds kConnectTimeout { 2 };
constexpr microseconds kSinkMargin { 10'000 };
constexpr microseconds kApproach { 10'000 };

struct ProplistDeleter {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

// Holds an operation until it completes or the wait for it ends.
struct OperationGuard {
    pa_operation* op;
    ~OperationGuard()
    {
        if (!op)
            return;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
};

void SetFlag(pa_stream*, int, void* flag)
{
    *static_cast<bool*>(flag) = true;
}

} // namespace

void ReportSoundUnavailable(const std::string& why)
{
    static std::atomic<bool> reported { false };
    if (!reported.exchange(true))
        std::fprintf(
            stderr, "kazune: sound output is unavailable (%s); the drill goes on without sound\n", why.c_str());
}

PulseOutput::PulseOutput() = default;

PulseOutput::~PulseOutput()
{
    Close();
}

bool PulseOutput::Open()
{
    if (m_mainloop)
        return !Failed();
    {
        std::lock_guard lock(m_wakeMutex);
        m_mainloop = pa_mainloop_new();
    }
    if (!m_mainloop)
        return Fail("cannot create a main loop");

    std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Kazune");
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ICON_NAME, "kazune");
    m_context = pa_context_new_with_proplist(pa_mainloop_get_api(m_mainloop), "Kazune", props.get());
    if (!m_context)
        return Fail("cannot create a context");
    pa_context_set_state_callback(m_context, &PulseOutput::OnContextState, this);
    // No autospawn: without a running server the drill goes on silently at once.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    const auto connectDeadline = Clock::now() + kConnectTimeout;
    if (!RunUntil([this] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }, connectDeadline))
        return false;

    const pa_sample_spec spec { PA_SAMPLE_S16LE, kSampleRate, kChannels };
    m_stream = pa_stream_new(m_context, "Reading", &spec, nullptr);
    if (!m_stream)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    pa_stream_set_state_callback(m_stream, &PulseOutput::OnStreamState, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kTargetLatency.count()), &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    if (!RunUntil([this] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; }, connectDeadline))
        return false;

    m_queueEnd = Clock::now();
    return true;
}

bool PulseOutput::Write(std::span<const std::byte> pcm)
{
    if (Failed() || !m_stream)
        return false;
    if (pcm.empty())
        return true;
    // libpulse copies the samples; the clip stays with its owner.
    if (pa_stream_write(m_stream, pcm.data(), pcm.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    m_written += pcm.size();
    m_queueEnd = std::max(m_queueEnd, Clock::now()) + PcmDuration(pcm.size());
    // Hand the samples to the server now rather than at the next wait.
    while (pa_mainloop_iterate(m_mainloop, 0, nullptr) > 0) { }
    return !Failed();
}

bool PulseOutput::UpdateTiming()
{
    bool done = false;
    OperationGuard guard { pa_stream_update_timing_info(m_stream, &SetFlag, &done) };
    if (!guard.op)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    return RunUntil([&done] { return done; }, m_queueEnd + kMargin);
}

bool PulseOutput::WaitUntilLeft(microseconds left)
{
    if (Failed() || !m_stream)
        return false;
    for (;;) {
        if (!UpdateTiming())
            return false;
        const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
        if (!timing)
            return Fail("no timing information");
        // What the sink has yet to take from this stream; once it is all
        // taken the next clip would start late.
        const std::int64_t unread = static_cast<std::int64_t>(m_written) - timing->read_index;
        const microseconds queued = unread > 0 ? PcmDuration(static_cast<std::uint64_t>(unread)) : microseconds(0);
        // The sink takes whole blocks of about its own latency at a time: a
        // sink running with more latency than `left` needs a wider window, or
        // it would find the stream short and play silence.
        const microseconds window = std::max(left, microseconds(timing->sink_usec) + kSinkMargin);
        if (queued <= window)
            return true;
        if (Clock::now() >= m_queueEnd + kMargin)
            return Fail("the sound server stopped playing");
        // The sink's reads come in blocks, so the last stretch is covered in
        // short steps rather than slept through on one estimate.
        if (!Sleep(std::max(queued - window - kApproach, microseconds(1'000))))
            return false;
    }
}

bool PulseOutput::Drain()
{
    if (Failed() || !m_stream)
        return false;
    bool done = false;
    OperationGuard guard { pa_stream_drain(m_stream, &SetFlag, &done) };
    if (!guard.op)
        return Fail(pa_strerror(pa_context_errno(m_context)));
    return RunUntil([&done] { return done; }, m_queueEnd + kMargin);
}

void PulseOutput::Abort()
{
    m_aborted = true;
    std::lock_guard lock(m_wakeMutex);
    if (m_mainloop)
        pa_mainloop_wakeup(m_mainloop);
}

template <typename Done> bool PulseOutput::RunUntil(Done done, Clock::time_point deadline)
{
    while (!done()) {
        if (Failed())
            return false;
        if (Clock::now() >= deadline)
            return Fail("no answer from the sound server");
        if (!Iterate(deadline))
            return false;
    }
    return true;
}

bool PulseOutput::Sleep(Clock::duration duration)
{
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        if (!Iterate(until))
            return false;
    }
    return true;
}

bool PulseOutput::Iterate(Clock::time_point deadline)
{
    if (Failed())
        return false;
    const auto wait
        = std::clamp<std::int64_t>(duration_cast<microseconds>(deadline - Clock::now()).count(), 0, INT_MAX);
    if (pa_mainloop_prepare(m_mainloop, static_cast<int>(wait)) < 0 || pa_mainloop_poll(m_mainloop) < 0
        || pa_mainloop_dispatch(m_mainloop) < 0)
        return Fail("the main loop failed");
    return !Failed();
}

bool PulseOutput::Failed() const
{
    return m_failed || m_aborted;
}

bool PulseOutput::Fail(const std::string& why)
{
    if (!m_failed && !m_aborted)
        ReportSoundUnavailable(why);
    m_failed = true;
    return false;
}

void PulseOutput::OnContextState(pa_context* context, void* self)
{
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        static_cast<PulseOutput*>(self)->Fail(pa_strerror(pa_context_errno(context)));
}

void PulseOutput::OnStreamState(pa_stream* stream, void* self)
{
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        auto* output = static_cast<PulseOutput*>(self);
        output->Fail(pa_strerror(pa_context_errno(output->m_context)));
    }
}

void PulseOutput::Close()
{
    // Disconnecting drops whatever is still queued, so the sound stops here.
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    std::lock_guard lock(m_wakeMutex);
    if (m_mainloop) {
        pa_mainloop_free(m_mainloop);
        m_mainloop = nullptr;
    }
}

} // namespace kazune
