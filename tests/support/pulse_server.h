#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kazune::test {

// The two servers of the PulseAudio protocol that desktops run.
enum class ServerKind {
    PulseAudio, // the PulseAudio daemon
    PipeWire, // PipeWire with WirePlumber and pipewire-pulse
};

// The rate the server's graph runs at.
enum class GraphRate {
    Clips, // 44100 Hz, the clips' own: recordings are bit-exact
    Stock, // PipeWire's stock settings, 48000 Hz only: the clips are resampled
};

// A sound server of the test's own, headless, with a null sink named "null"
// whose monitor holds every sample as played (at 44100 Hz unless the graph
// runs at its stock rate). Starting it points this process's PULSE_SERVER
// (and, for PipeWire, its runtime and configuration folders) at it.
class PulseServer {
public:
    explicit PulseServer(ServerKind kind = ServerKind::PulseAudio, GraphRate rate = GraphRate::Clips);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Lets the PulseAudio daemon's null sink rewind what it has rendered, as
    // a sound card's sink does; before Start.
    void AllowRewinds() { m_rewinds = true; }
    // Starts the server and waits until it answers; false if it never does.
    bool Start();
    // Ends it at once, as a crash would.
    void Kill();
    void Stop();
    bool Running() const { return m_pid > 0; }
    // The process that serves the protocol: pulseaudio or pipewire-pulse.
    pid_t Pid() const { return m_pid; }
    ServerKind Kind() const { return m_kind; }
    GraphRate Rate() const { return m_rate; }
    const char* Name() const { return m_kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }
    const std::string& Dir() const { return m_dir; }
    // The address clients use.
    std::string Address() const;

    // PipeWire: runs the graph in blocks of `frames` (0: its own choice).
    bool ForceQuantum(int frames);
    // Holds the sink so that it takes no audio, as a suspended device does
    // until it has woken, or lets it go. PulseAudio suspends the sink;
    // PipeWire, which wakes a suspended sink as soon as a stream or a
    // recorder wants it, has its graph stopped instead.
    bool HoldSink(bool hold);
    // Adds a second null sink, `name`, beside "null", at the same rate; the
    // default stays "null".
    bool AddNullSink(const std::string& name);

private:
    bool StartPulseAudio();
    bool StartPipeWire();
    bool WaitUntilAnswering();
    // A null sink's module arguments, at the graph's rate.
    std::string NullSinkArguments(const std::string& name) const;
    // Loads a null sink through the protocol, trying again while the server
    // refuses.
    bool LoadNullSink(const std::string& name);
    // Says on standard error why the server did not start, and ends what
    // of it runs.
    bool Failed(const char* why);

    ServerKind m_kind;
    GraphRate m_rate;
    bool m_rewinds = false;
    std::string m_dir;
    pid_t m_pid = -1;
    // PipeWire's other processes.
    pid_t m_bus = -1;
    pid_t m_graph = -1;
    pid_t m_sessionManager = -1;
};

// Records a null sink's monitor as raw 16-bit stereo 44100 Hz samples.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const PulseServer& server, const std::string& sink = "null");
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Starts recording and returns once samples arrive (a new recorder gets
    // nothing for up to about two seconds).
    bool Start();
    const std::string& File() const { return m_file; }
    // How many samples have been recorded so far.
    std::size_t SamplesSoFar() const;
    // Ends the recording, once what was played last has reached it, and
    // gives its samples, interleaved.
    std::vector<std::int16_t> Stop();

private:
    std::string m_sink;
    std::string m_file;
    std::string m_latency;
    std::chrono::milliseconds m_settle;
    pid_t m_pid = -1;
};

// Plays a file of raw 16-bit stereo 44100 Hz samples into a sink, as a plain
// player would, in real time where the process may and keeping `latency`
// queued at the server.
class PlainPlayer {
public:
    PlainPlayer(const std::string& file, const std::string& sink, std::chrono::milliseconds latency);
    ~PlainPlayer();
    PlainPlayer(const PlainPlayer&) = delete;
    PlainPlayer& operator=(const PlainPlayer&) = delete;

    // Waits until the file has been played out; true if the player says so.
    bool Wait();

private:
    pid_t m_pid = -1;
};

// A stream of silence played for as long as the object lives. It keeps the
// null sink running at a short latency, as a desktop's sink is while it plays:
// an idle null sink falls back to 50 ms blocks and renders that far ahead of
// the first stream that joins it.
class SilentStream {
public:
    SilentStream();
    ~SilentStream();
    SilentStream(const SilentStream&) = delete;
    SilentStream& operator=(const SilentStream&) = delete;

private:
    pid_t m_pid = -1;
};

// Runs a command with the given arguments and waits for it; its exit code.
int RunCommand(const std::vector<std::string>& args);

// Polls `done` until it holds, for ten seconds at most; whether it held.
bool WaitFor(const std::function<bool()>& done);

} // namespace kazune::test
