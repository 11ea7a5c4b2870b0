#include "windows_output.h"

#include "wave.h"

#include <initguid.h> // defines the GUIDs below in this file

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace kazune {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Shared mode takes the clips' own format where the engine mixes at their
// rate (Wine always does, bit-exact); elsewhere the engine converts.
constexpr DWORD kAutoConvertPcm = 0x80000000; // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
constexpr DWORD kSrcDefaultQuality = 0x08000000; // AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY

// REFERENCE_TIME counts 100 ns.
constexpr REFERENCE_TIME ToReferenceTime(microseconds time)
{
    return static_cast<REFERENCE_TIME>(time.count()) * 10;
}

template <typename T> void Release(T*& object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// avrt.dll's calls into the Multimedia Class Scheduler (Windows Vista and
// later), looked up at run time: some editions lack the library or keep the
// scheduler off.
using SetMmThreadCharacteristics = HANDLE(WINAPI*)(LPCWSTR task, LPDWORD taskIndex);
using RevertMmThreadCharacteristics = BOOL(WINAPI*)(HANDLE task);

struct AudioTaskCalls {
    SetMmThreadCharacteristics join = nullptr;
    RevertMmThreadCharacteristics leave = nullptr;
};

const AudioTaskCalls& AudioTask()
{
    static const AudioTaskCalls calls = [] {
        // Kept loaded: a task handle it gave out is only ever given back.
        const HMODULE avrt = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!avrt)
            return AudioTaskCalls {};
        // A function pointer from GetProcAddress is cast to its real type.
        const AudioTaskCalls found { reinterpret_cast<SetMmThreadCharacteristics>(reinterpret_cast<void*>(
                                         GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW"))),
            reinterpret_cast<RevertMmThreadCharacteristics>(
                reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"))) };
        return found.join && found.leave ? found : AudioTaskCalls {};
    }();
    return calls;
}

WAVEFORMATEX ClipFormat()
{
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kChannels;
    format.nSamplesPerSec = kSampleRate;
    format.wBitsPerSample = kBitsPerSample;
    format.nBlockAlign = static_cast<WORD>(kBytesPerFrame);
    format.nAvgBytesPerSec = kBytesPerSecond;
    format.cbSize = 0;
    return format;
}

microseconds FramesToTime(std::uint32_t frames)
{
    return microseconds(std::int64_t { frames } * 1'000'000 / kSampleRate);
}

} // namespace

WindowsOutput::WindowsOutput(Scheduling scheduling)
    : m_model({ kBytesPerSecond, kBytesPerFrame, kNoProgressTimeout })
    , m_scheduling(scheduling)
    , m_wake(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

WindowsOutput::~WindowsOutput()
{
    Close();
    if (m_wake)
        CloseHandle(m_wake);
}

ServerModel::Time WindowsOutput::Now()
{
    return duration_cast<microseconds>(Clock::now().time_since_epoch());
}

bool WindowsOutput::Open()
{
    if (m_client || m_failed)
        return !Failed();
    if (!m_wake)
        return Fail();
    m_model.Connecting(Now());
    RaiseScheduling();
    // Windows wakes waits every 15.6 ms unless asked for 1 ms: a look every
    // few milliseconds needs the finer timer while a reading plays.
    m_timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A thread already in a single-threaded apartment keeps it; the objects
    // below are usable from it all the same.
    m_comJoined = SUCCEEDED(joined);
    if (FAILED(joined) && joined != RPC_E_CHANGED_MODE)
        return Fail();

    IMMDeviceEnumerator* devices = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
        reinterpret_cast<void**>(&devices));
    if (SUCCEEDED(hr) && devices)
        hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    // The clips' own format first: Wine mixes at any rate, bit-exact. Where
    // the engine mixes at another rate it refuses that, and a new client
    // (a refused one may not be initialised again) has it converted.
    const WAVEFORMATEX format = ClipFormat();
    const REFERENCE_TIME duration = ToReferenceTime(duration_cast<microseconds>(kBufferDuration));
    for (const DWORD flags : { DWORD { 0 }, kAutoConvertPcm | kSrcDefaultQuality }) {
        if (FAILED(hr) || !device)
            break;
        Release(client);
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
        if (SUCCEEDED(hr) && client)
            hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, &format, nullptr);
        if (SUCCEEDED(hr) || hr != AUDCLNT_E_UNSUPPORTED_FORMAT)
            break;
    }
    Release(device);
    Release(devices);
    if (FAILED(hr) || !client) {
        Release(client);
        return Fail();
    }
    UINT32 frames = 0;
    if (SUCCEEDED(hr))
        hr = client->GetBufferSize(&frames);
    if (SUCCEEDED(hr))
        hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&m_render));
    if (FAILED(hr) || !m_render || frames == 0) {
        Release(m_render);
        Release(client);
        return Fail();
    }
    m_bufferFrames = frames;
    REFERENCE_TIME period = 0;
    if (SUCCEEDED(client->GetDevicePeriod(&period, nullptr)) && period > 0)
        m_devicePeriod = microseconds(std::min<REFERENCE_TIME>(period, 200'000) / 10);
    // What the engine holds beyond the buffer; a guess where it cannot say.
    REFERENCE_TIME latency = 0;
    if (SUCCEEDED(client->GetStreamLatency(&latency)) && latency > 0)
        m_engineLatency = microseconds(latency / 10);
    else
        m_engineLatency = microseconds(20'000);
    m_client = client;
    return !Failed();
}

void WindowsOutput::RaiseScheduling()
{
    // A wait that wakes late hands the next clip over late, and the join
    // falls silent: on a busy computer an ordinary thread can wait tens of
    // milliseconds for a core. Windows audio programs have their audio
    // threads scheduled by the Multimedia Class Scheduler, which keeps them
    // above every ordinary thread while they work. Its task for playing sound
    // is "Audio"; "Pro Audio" is for production at the lowest latencies,
    // which a clip handed over tens of milliseconds ahead is not. Where the
    // scheduler is missing or refuses, they raise the thread to the highest
    // priority of its process's class, as here. The thread sleeps between
    // looks and does little at each (the padding asked for, at most a
    // buffer's worth copied), so either takes next to nothing from the window
    // or from other programs.
    if (m_scheduling == Scheduling::Unchanged || m_scheduled != Scheduling::Unchanged)
        return;
    if (m_scheduling == Scheduling::Audio && AudioTask().join) {
        DWORD taskIndex = 0;
        m_audioTask = AudioTask().join(L"Audio", &taskIndex);
        if (m_audioTask) {
            m_scheduled = Scheduling::Audio;
            return;
        }
    }
    const HANDLE thread = GetCurrentThread();
    const int before = GetThreadPriority(thread);
    if (before != THREAD_PRIORITY_ERROR_RETURN && SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL)) {
        m_priorityBefore = before;
        m_scheduled = Scheduling::ThreadPriority;
    }
}

void WindowsOutput::RestoreScheduling()
{
    if (m_scheduled == Scheduling::Audio)
        AudioTask().leave(m_audioTask);
    else if (m_scheduled == Scheduling::ThreadPriority)
        SetThreadPriority(GetCurrentThread(), m_priorityBefore);
    m_audioTask = nullptr;
    m_scheduled = Scheduling::Unchanged;
}

bool WindowsOutput::Write(std::span<const std::byte> pcm)
{
    if (Failed() || !m_client)
        return false;
    if (pcm.empty())
        return true;
    m_model.Queued(Now(), pcm.size());
    // What the engine has taken goes; the clip is copied behind the rest.
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(m_queueStart));
    m_queueStart = 0;
    m_queue.insert(m_queue.end(), pcm.begin(), pcm.end());
    // Hand the engine what it has room for now rather than at the next wait.
    UINT32 padding = 0;
    if (FAILED(m_client->GetCurrentPadding(&padding)))
        return Fail();
    if (const auto due = std::exchange(m_dueAt, std::nullopt))
        m_joins.push_back({ FramesToTime(padding), std::max(Now() - *due, microseconds(0)) });
    if (!Feed(padding))
        return false;
    if (!m_started) {
        if (FAILED(m_client->Start()))
            return Fail();
        m_started = true;
    }
    return !Failed();
}

bool WindowsOutput::Feed(std::uint32_t padding)
{
    m_padding = padding;
    const std::size_t queued = (m_queue.size() - m_queueStart) / kBytesPerFrame;
    const std::uint32_t room = padding < m_bufferFrames ? m_bufferFrames - padding : 0;
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(room, queued));
    if (frames == 0)
        return true;
    BYTE* data = nullptr;
    if (FAILED(m_render->GetBuffer(frames, &data)) || !data)
        return Fail();
    const std::size_t bytes = std::size_t { frames } * kBytesPerFrame;
    std::memcpy(data, m_queue.data() + m_queueStart, bytes);
    if (FAILED(m_render->ReleaseBuffer(frames, 0)))
        return Fail();
    m_queueStart += bytes;
    m_handedOver += bytes;
    m_padding += frames;
    return true;
}

bool WindowsOutput::Look()
{
    if (Failed())
        return false;
    // The engine has answered every look so far, but taken nothing.
    if (Now() >= m_model.FailsAt()) {
        m_unresponsive = true;
        return Fail();
    }
    UINT32 padding = 0;
    if (FAILED(m_client->GetCurrentPadding(&padding)) || padding > m_bufferFrames)
        return Fail();
    const std::uint64_t held = std::uint64_t { padding } * kBytesPerFrame;
    const bool heard = m_model.Heard();
    m_model.Saw(Now(), static_cast<std::int64_t>(m_handedOver - std::min(held, m_handedOver)), m_engineLatency);
    if (!heard && m_model.Heard())
        NoteHeard();
    return Feed(padding) && !Failed();
}

void WindowsOutput::Sleep(ServerModel::Time until)
{
    const auto wait = std::clamp<std::int64_t>((until - Now()).count() / 1000, 0, 1000);
    WaitForSingleObject(m_wake, static_cast<DWORD>(wait));
}

bool WindowsOutput::WaitForNextClip(microseconds reaction)
{
    if (Failed() || !m_client)
        return false;
    m_lastWait = {};
    for (;;) {
        if (!Look())
            return false;
        const auto now = Now();
        // The engine takes a device period at a time, and the padding it
        // reports moves in those steps, behind what is heard: the next clip
        // must come two periods sooner than the reads seen alone would say
        // (one left joins a few milliseconds short under Wine).
        const auto due = m_model.NextClipDue(reaction + 2 * m_devicePeriod);
        // Due only once the whole clip is in the engine's hands: the queue is
        // what the engine could not yet take.
        if (now >= due && m_queueStart == m_queue.size()) {
            m_lastStopWindow = m_model.StillToHear(now);
            m_lastWait.late = now - due;
            m_dueAt = due;
            return true;
        }
        const auto look = ServerModel::NextLook(now, due);
        Sleep(look);
        m_lastWait.oversleep = std::max(m_lastWait.oversleep, Now() - look);
    }
}

bool WindowsOutput::Drain()
{
    if (Failed() || !m_client)
        return false;
    // Everything is handed over and played out of the buffer; then what the
    // engine holds beyond it is heard within its latency.
    for (;;) {
        if (!Look())
            return false;
        const auto now = Now();
        if (m_queueStart == m_queue.size() && m_padding == 0)
            break;
        Sleep(ServerModel::NextLook(now, ServerModel::Time::max()));
    }
    const auto heard = Now() + m_engineLatency;
    while (Now() < heard && !Failed())
        Sleep(heard);
    if (Failed())
        return false;
    m_model.DrainConfirmed(Now());
    return true;
}

void WindowsOutput::Abort()
{
    // Only wakes the driving thread, which cuts the sound as soon as it sees
    // the flag: a call into the engine can block for as long as a sound
    // server that stopped answering keeps it, and the caller may be a
    // window's thread.
    m_aborted = true;
    if (m_wake)
        SetEvent(m_wake);
}

bool WindowsOutput::Failed()
{
    if (m_aborted && !m_cut && m_client) {
        m_cut = true;
        // Stopping and resetting drops what the engine holds: the sound
        // stops here.
        static_cast<void>(m_client->Stop());
        static_cast<void>(m_client->Reset());
    }
    return m_failed || m_aborted;
}

bool WindowsOutput::Fail()
{
    m_failed = true;
    return false;
}

void WindowsOutput::Close()
{
    // Under Wine, stopping and releasing a stream whose sound server stopped
    // answering each wait for the server, up to a minute and more: such a
    // client is left as it is rather than hang the reading's end. It holds no
    // more than the engine's buffer.
    if (m_client && !m_unresponsive) {
        if (!m_cut) {
            // Stopping drops whatever is still queued, so the sound stops here.
            static_cast<void>(m_client->Stop());
            static_cast<void>(m_client->Reset());
        }
        Release(m_render);
        Release(m_client);
    }
    m_render = nullptr;
    m_client = nullptr;
    // The apartment stays while a client is left in it.
    if (m_comJoined && !m_unresponsive) {
        CoUninitialize();
        m_comJoined = false;
    }
    if (m_timerPeriod) {
        timeEndPeriod(1);
        m_timerPeriod = false;
    }
    RestoreScheduling();
}

std::unique_ptr<AudioOutput> MakeWindowsOutput()
{
    return std::make_unique<WindowsOutput>();
}

} // namespace kazune
