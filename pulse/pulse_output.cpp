#include "pulse_output.h"

#include "clip_bank.h"
#include "play_clip.h"
#include "pulse_library.h"
#include "wave.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace kazune {

namespace {

// libpulse, which every call below finds loaded: they all come after an Open
// that loaded it.
const pulse::Library& Pa()
{
    return *pulse::Load();
}

using std::chrono::duration_cast;
using std::chrono::microseconds;

// The stream's target buffer, from which the server sets its read block.
// Small, so that a stop is heard soon: a PulseAudio daemon then reads in
// blocks of 5 ms. PipeWire runs its whole graph, every other program's
// sound included, in blocks of about a quarter of the smallest target of
// any stream, and drops blocks whole when a busy machine holds it back for
// longer than one: at 512 frames (a 50 ms target) half the readings beside a
// build lost some. 100 ms leaves the graph at its own default of 1024
// frames, and the stop window at one block and the reader's margin.
constexpr microseconds kTargetLatency { 20'000 };
constexpr microseconds kPipeWireTargetLatency { 100'000 };
// How long an answer to a look may still take once the no-progress limit
// has run out: a server that answers takes a millisecond or two.
constexpr microseconds kAnswerGrace { 100'000 };

std::atomic<bool> s_soundLost { false };

struct ProplistDeleter {
    void operator()(pa_proplist* list) const { Pa().pa_proplist_free(list); }
};

// Holds an operation until it completes or the wait for it ends.
struct OperationGuard {
    pa_operation* op;
    ~OperationGuard()
    {
        if (!op)
            return;
        if (Pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            Pa().pa_operation_cancel(op);
        Pa().pa_operation_unref(op);
    }
};

void SetFlag(pa_stream*, int, void* flag)
{
    *static_cast<bool*>(flag) = true;
}

struct ServerName {
    bool done = false;
    std::string name;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* result)
{
    auto* server = static_cast<ServerName*>(result);
    if (info && info->server_name)
        server->name = info->server_name;
    server->done = true;
}

std::string Describe(SoundFault fault, const std::string& detail)
{
    const long seconds = PulseOutput::kNoProgressTimeout.count();
    switch (fault) {
    case SoundFault::CannotConnect:
        return "cannot connect to the sound server (" + detail + ")";
    case SoundFault::ServerGone:
        return "the sound server went away (" + detail + ")";
    case SoundFault::DeviceGone:
        return "the sound device went away (" + detail + ")";
    case SoundFault::NoAnswer:
        return "the sound server stopped answering (no answer for " + std::to_string(seconds) + " s)";
    case SoundFault::NoAudioTaken:
        return "the sound device takes no audio (nothing played for " + std::to_string(seconds) + " s)";
    }
    return detail;
}

// Says on standard error, in one line, that sound output failed and why: once
// for each loss of sound. After SoundPlays the next failure is told again.
void ReportSoundLost(SoundFault fault, const std::string& detail)
{
    if (!s_soundLost.exchange(true))
        std::fprintf(stderr, "kazune: %s; the drill goes on without sound\n", Describe(fault, detail).c_str());
}

// Notes that sound is playing again.
void SoundPlays()
{
    s_soundLost = false;
}

} // namespace

PulseOutput::PulseOutput()
    : m_model({ kBytesPerSecond, kBytesPerFrame, kNoProgressTimeout })
{
}

PulseOutput::~PulseOutput()
{
    Close();
}

bool PulseOutput::Open()
{
    if (m_mainloop)
        return !Failed();
    // The thread that opens the output drives it: from here on it must
    // never wait for a core when the next clip is due.
    m_scheduling.emplace();
    std::string whyNot;
    if (!pulse::Load(&whyNot))
        return Fail(SoundFault::CannotConnect, whyNot);
    {
        std::lock_guard lock(m_wakeMutex);
        m_mainloop = Pa().pa_mainloop_new();
    }
    if (!m_mainloop)
        return Fail(SoundFault::CannotConnect, "cannot create a main loop");

    std::unique_ptr<pa_proplist, ProplistDeleter> props(Pa().pa_proplist_new());
    Pa().pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Kazune");
    Pa().pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ICON_NAME, "kazune");
    m_context = Pa().pa_context_new_with_proplist(Pa().pa_mainloop_get_api(m_mainloop), "Kazune", props.get());
    if (!m_context)
        return Fail(SoundFault::CannotConnect, "cannot create a context");
    Pa().pa_context_set_state_callback(m_context, &PulseOutput::OnContextState, this);
    // No autospawn: without a running server the drill goes on silently at once.
    if (Pa().pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Fail(SoundFault::CannotConnect, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    m_model.Connecting(Now());
    if (!RunUntil([this] { return m_ready; }, FailsAt(), SoundFault::CannotConnect))
        return false;

    // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
    ServerName server;
    {
        OperationGuard guard { Pa().pa_context_get_server_info(m_context, &OnServerInfo, &server) };
        if (!guard.op)
            return Fail(SoundFault::CannotConnect, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
        if (!RunUntil([&server] { return server.done; }, FailsAt(), SoundFault::CannotConnect))
            return false;
    }
    const bool onPipeWire = server.name.find("PipeWire") != std::string::npos;
    const microseconds target = onPipeWire ? kPipeWireTargetLatency : kTargetLatency;

    const pa_sample_spec spec { PA_SAMPLE_S16LE, kSampleRate, kChannels };
    m_stream = Pa().pa_stream_new(m_context, "Reading", &spec, nullptr);
    if (!m_stream)
        return Fail(SoundFault::CannotConnect, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    Pa().pa_stream_set_state_callback(m_stream, &PulseOutput::OnStreamState, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(Pa().pa_usec_to_bytes(static_cast<pa_usec_t>(target.count()), &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (Pa().pa_stream_connect_playback(m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
        return Fail(SoundFault::CannotConnect, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    return RunUntil(
        [this] { return Pa().pa_stream_get_state(m_stream) == PA_STREAM_READY; }, FailsAt(), SoundFault::CannotConnect);
}

bool PulseOutput::Write(std::span<const std::byte> pcm)
{
    if (Failed() || !m_stream)
        return false;
    if (!m_ahead.empty()) {
        // The clip queued ahead is this one: it is under way already.
        if (pcm.data() == m_ahead.data() && pcm.size() == m_ahead.size()) {
            ConfirmAhead();
            return true;
        }
        if (!TakeBackAhead())
            return false;
    }
    if (pcm.empty())
        return true;
    m_model.Queued(Now(), pcm.size());
    return WriteToStream(pcm, 0, PA_SEEK_RELATIVE);
}

bool PulseOutput::WriteAhead(std::span<const std::byte> pcm)
{
    if (Failed() || !m_stream)
        return false;
    if (!m_ahead.empty() && !TakeBackAhead())
        return false;
    if (pcm.empty())
        return true;
    m_model.QueuedAhead(Now(), pcm.size());
    m_ahead = pcm;
    return WriteToStream(pcm, 0, PA_SEEK_RELATIVE);
}

void PulseOutput::ConfirmAhead()
{
    m_model.AheadConfirmed();
    m_ahead = {};
}

// Both servers keep a playback stream's queue by the index of each byte
// written, and a write at an absolute index replaces what was queued from
// there and ends the queue after it: PipeWire moves its ring buffer's write
// index back, and the PulseAudio daemon moves its queue's write index back,
// stops at it and waits for the stream's prebuffer, which a drain never
// fills. One frame of silence where the clip queued ahead began leaves the
// queue ending with the clip before it. A server that has already read
// into the clip plays what it read: the stop came too late for it.
bool PulseOutput::TakeBackAhead()
{
    const std::uint64_t start = m_model.QueuedBeforeAhead();
    const std::array<std::byte, kBytesPerFrame> silence {};
    m_model.AheadTakenBack(m_ahead.size());
    m_model.Queued(Now(), silence.size());
    m_ahead = {};
    if (!WriteToStream(silence, static_cast<std::int64_t>(start), PA_SEEK_ABSOLUTE))
        return false;
    m_written = start + silence.size();
    return true;
}

bool PulseOutput::WriteToStream(std::span<const std::byte> pcm, std::int64_t offset, int seek)
{
    // libpulse copies the samples; the clip stays with its owner.
    if (Pa().pa_stream_write(m_stream, pcm.data(), pcm.size(), nullptr, offset, static_cast<pa_seek_mode_t>(seek)) < 0)
        return Fail(SoundFault::ServerGone, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    m_written += pcm.size();
    // Hand the samples to the server now rather than at the next wait.
    while (Pa().pa_mainloop_iterate(m_mainloop, 0, nullptr) > 0) { }
    return !Failed();
}

ServerModel::Time PulseOutput::Now()
{
    return duration_cast<microseconds>(Clock::now().time_since_epoch());
}

PulseOutput::Clock::time_point PulseOutput::ClockTime(ServerModel::Time time)
{
    return Clock::time_point(duration_cast<Clock::duration>(time));
}

PulseOutput::Clock::time_point PulseOutput::FailsAt() const
{
    return ClockTime(m_model.FailsAt());
}

bool PulseOutput::Look()
{
    // The server has answered every look so far, but made no progress.
    if (Clock::now() >= FailsAt())
        return Fail(SoundFault::NoAudioTaken);
    bool done = false;
    OperationGuard guard { Pa().pa_stream_update_timing_info(m_stream, &SetFlag, &done) };
    if (!guard.op)
        return Fail(SoundFault::ServerGone, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    // An answer under way when the limit runs out still gets a moment: only
    // a server that does not answer at all has stopped answering.
    const auto deadline = std::max(FailsAt(), Clock::now() + kAnswerGrace);
    if (!RunUntil([&done] { return done; }, deadline, SoundFault::NoAnswer))
        return false;
    const pa_timing_info* timing = Pa().pa_stream_get_timing_info(m_stream);
    if (!timing)
        return Fail(SoundFault::NoAnswer);
    const bool heard = m_model.Heard();
    m_model.Saw(Now(), timing->read_index, microseconds(static_cast<std::int64_t>(timing->sink_usec)));
    if (!heard && m_model.Heard()) {
        SoundPlays();
        NoteHeard();
    }
    return true;
}

bool PulseOutput::WaitForNextClip(microseconds reaction)
{
    if (Failed() || !m_stream)
        return false;
    for (;;) {
        if (!Look())
            return false;
        const auto now = Now();
        const auto due = m_model.NextClipDue(reaction);
        if (now >= due) {
            m_lastStopWindow = m_model.StillToHear(now);
            m_lastDue = due;
            return true;
        }
        if (!RunFor([] { return false; }, ClockTime(ServerModel::NextLook(now, due))))
            return false;
    }
}

bool PulseOutput::Drain()
{
    if (Failed() || !m_stream)
        return false;
    if (!m_ahead.empty() && !TakeBackAhead())
        return false;
    bool done = false;
    OperationGuard guard { Pa().pa_stream_drain(m_stream, &SetFlag, &done) };
    if (!guard.op)
        return Fail(SoundFault::ServerGone, Pa().pa_strerror(Pa().pa_context_errno(m_context)));
    // A device that wakes late delays the drain; one that takes nothing, or
    // stops before it has played what it took, fails it, as does a server
    // that stops answering.
    for (;;) {
        if (!Look())
            return false;
        const auto now = Now();
        if (!RunFor([&done] { return done; }, ClockTime(ServerModel::NextLook(now, ServerModel::Time::max()))))
            return false;
        if (done) {
            m_model.DrainConfirmed(Now());
            return true;
        }
    }
}

void PulseOutput::Abort()
{
    m_aborted = true;
    std::lock_guard lock(m_wakeMutex);
    if (m_mainloop)
        Pa().pa_mainloop_wakeup(m_mainloop);
}

template <typename Done> bool PulseOutput::RunUntil(Done done, Clock::time_point deadline, SoundFault fault)
{
    while (!done()) {
        if (Failed())
            return false;
        if (Clock::now() >= deadline)
            return Fail(fault, "no answer within " + std::to_string(kNoProgressTimeout.count()) + " s");
        if (!Iterate(deadline))
            return false;
    }
    return !Failed();
}

template <typename Done> bool PulseOutput::RunFor(Done done, Clock::time_point until)
{
    while (!done() && Clock::now() < until) {
        if (!Iterate(until))
            return false;
    }
    return !Failed();
}

bool PulseOutput::Iterate(Clock::time_point deadline)
{
    if (Failed())
        return false;
    const auto wait
        = std::clamp<std::int64_t>(duration_cast<microseconds>(deadline - Clock::now()).count(), 0, INT_MAX);
    if (Pa().pa_mainloop_prepare(m_mainloop, static_cast<int>(wait)) < 0 || Pa().pa_mainloop_poll(m_mainloop) < 0
        || Pa().pa_mainloop_dispatch(m_mainloop) < 0)
        return Fail(SoundFault::ServerGone, "the main loop failed");
    return !Failed();
}

bool PulseOutput::Failed() const
{
    return m_failed || m_aborted;
}

bool PulseOutput::Fail(SoundFault fault, const std::string& detail)
{
    if (!m_failed && !m_aborted)
        ReportSoundLost(fault, detail);
    m_failed = true;
    return false;
}

void PulseOutput::OnContextState(pa_context* context, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    const pa_context_state_t state = Pa().pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
        output->m_ready = true;
    else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        output->Fail(output->m_ready ? SoundFault::ServerGone : SoundFault::CannotConnect,
            Pa().pa_strerror(Pa().pa_context_errno(context)));
}

void PulseOutput::OnStreamState(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    const pa_stream_state_t state = Pa().pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    const bool connected = Pa().pa_context_get_state(output->m_context) == PA_CONTEXT_READY;
    // A stream ended by a server that still answers lost its device; one
    // that never got going found none.
    const SoundFault fault = !connected ? SoundFault::ServerGone
        : output->m_written > 0         ? SoundFault::DeviceGone
                                        : SoundFault::CannotConnect;
    output->Fail(fault, Pa().pa_strerror(Pa().pa_context_errno(output->m_context)));
}

void PulseOutput::Close()
{
    // Disconnecting drops whatever is still queued, so the sound stops here.
    if (m_stream) {
        Pa().pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        Pa().pa_stream_disconnect(m_stream);
        Pa().pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        Pa().pa_context_set_state_callback(m_context, nullptr, nullptr);
        Pa().pa_context_disconnect(m_context);
        Pa().pa_context_unref(m_context);
        m_context = nullptr;
    }
    {
        std::lock_guard lock(m_wakeMutex);
        if (m_mainloop) {
            Pa().pa_mainloop_free(m_mainloop);
            m_mainloop = nullptr;
        }
    }
    m_scheduling.reset();
}

std::unique_ptr<AudioOutput> MakePulseOutput()
{
    return std::make_unique<PulseOutput>();
}

void PlayClip(ClipId clip)
{
    if (!FindClip(clip))
        return;
    PulseOutput output;
    if (output.Open())
        PlayClip(clip, output);
}

} // namespace kazune
