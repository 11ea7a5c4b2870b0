#include "pulse_server.h"

#include "wave_file.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace kazune::test {

namespace {

using namespace std::chrono_literals;

// Forks and runs `args`, with standard output to `out` when given, and in
// real time when `realtime` and the process may.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = {}, bool realtime = false)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int fd = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            dup2(fd, STDOUT_FILENO);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        if (realtime) {
            sched_param param {};
            param.sched_priority = 20;
            sched_setscheduler(0, SCHED_FIFO, &param);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends `signal` to a process, waking it first if it was stopped, and waits
// for it to end; the pid is then spent.
void End(pid_t& pid, int signal)
{
    if (pid <= 0)
        return;
    kill(pid, SIGCONT);
    kill(pid, signal);
    Wait(pid);
    pid = -1;
}

// In memory where the machine has it, as a desktop's runtime folder is: a
// recording must not wait behind a disk that other programs keep busy.
std::string MakeTempDir()
{
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    const bool inMemory = std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK | X_OK) == 0;
    std::string pattern = ((inMemory ? shm : std::filesystem::temp_directory_path()) / "kazune-pulse-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

bool DefaultSinkIsNull()
{
    return RunCommand({ "sh", "-c", "pactl get-default-sink | grep -qx null" }) == 0;
}

} // namespace

int RunCommand(const std::vector<std::string>& args)
{
    return Wait(Spawn(args));
}

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

PulseServer::PulseServer(ServerKind kind, GraphRate rate)
    : m_kind(kind)
    , m_rate(rate)
    , m_dir(MakeTempDir())
{
}

PulseServer::~PulseServer()
{
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::string PulseServer::Address() const
{
    return m_kind == ServerKind::PipeWire ? "unix:" + m_dir + "/run/pulse/native" : "unix:" + m_dir + "/native";
}

bool PulseServer::Start()
{
    if (Running())
        return true;
    const std::string run = m_dir + "/run";
    const std::string home = m_dir + "/home";
    mkdir(run.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    // The server's own environment: nothing of it may touch the user's.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("PULSE_SERVER", Address().c_str(), 1);
    return m_kind == ServerKind::PipeWire ? StartPipeWire() : StartPulseAudio();
}

bool PulseServer::StartPulseAudio()
{
    setenv("PULSE_RUNTIME_PATH", (m_dir + "/run/pulse").c_str(), 1);
    unlink((m_dir + "/native").c_str());
    m_pid = Spawn({ "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
        "--use-pid-file=no", "--log-target=file:" + m_dir + "/pulse.log", "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/native", "-L",
        "module-null-sink " + NullSinkArguments("null"), "-L", "module-always-sink" });
    return m_pid > 0 && WaitUntilAnswering();
}

bool PulseServer::StartPipeWire()
{
    const std::string config = m_dir + "/config";
    const std::string bus = m_dir + "/run/bus";
    // pipewire-pulse puts its socket where PULSE_RUNTIME_PATH says, if set.
    unsetenv("PULSE_RUNTIME_PATH");
    std::filesystem::create_directories(config + "/pipewire/pipewire.conf.d");
    std::filesystem::create_directories(m_dir + "/state");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", (m_dir + "/state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    // A graph that may run at the clips' own rate plays them bit-exact.
    if (m_rate == GraphRate::Clips) {
        std::ofstream rates(config + "/pipewire/pipewire.conf.d/rates.conf");
        rates << "context.properties = {\n  default.clock.allowed-rates = [ 44100 48000 ]\n}\n";
    }
    const auto exists
        = [](const std::string& path) { return WaitFor([&path] { return std::filesystem::exists(path); }); };
    m_bus = Spawn({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus });
    if (!exists(bus))
        return Failed("the session bus never came up");
    m_graph = Spawn({ "pipewire" });
    // The graph's socket comes before the graph answers on it, and a
    // pipewire-pulse that finds no graph ends at once.
    const auto answering = [] { return RunCommand({ "pw-cli", "info", "0" }) == 0; };
    if (!exists(m_dir + "/run/pipewire-0") || !WaitFor(answering))
        return Failed("pipewire never answered");
    m_sessionManager = Spawn({ "wireplumber" });
    m_pid = Spawn({ "pipewire-pulse" });
    if (m_pid <= 0 || !WaitUntilAnswering())
        return Failed("pipewire-pulse never answered");
    if (!LoadNullSink("null"))
        return Failed("the null sink could not be made");
    // The module is loaded before its sink is known by name.
    if (!WaitFor([] { return RunCommand({ "pactl", "set-default-sink", "null" }) == 0; }))
        return Failed("the null sink could not be made the default");
    // The session manager picks up the new sink a moment later.
    if (!WaitFor(DefaultSinkIsNull))
        return Failed("the null sink never became the default");
    return true;
}

bool PulseServer::Failed(const char* why)
{
    std::fprintf(stderr, "cannot start %s: %s\n", Name(), why);
    Stop();
    return false;
}

bool PulseServer::WaitUntilAnswering()
{
    // Done when the server answers, or when it has ended.
    const bool done = WaitFor([this] {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return RunCommand({ "pactl", "info" }) == 0;
    });
    if (!done)
        Kill();
    return done && Running();
}

bool PulseServer::ForceQuantum(int frames)
{
    return m_kind == ServerKind::PipeWire
        && RunCommand({ "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames) }) == 0;
}

bool PulseServer::HoldSink(bool hold)
{
    if (m_kind == ServerKind::PipeWire)
        return m_graph > 0 && kill(m_graph, hold ? SIGSTOP : SIGCONT) == 0;
    return RunCommand({ "pactl", "suspend-sink", "null", hold ? "1" : "0" }) == 0;
}

std::string PulseServer::NullSinkArguments(const std::string& name) const
{
    return "sink_name=" + name + (m_rate == GraphRate::Clips ? " rate=44100" : " rate=48000") + " channels=2"
        + (m_kind == ServerKind::PulseAudio && !m_rewinds ? " norewinds=1" : "");
}

bool PulseServer::LoadNullSink(const std::string& name)
{
    // Right after it first answers, pipewire-pulse can still refuse to load
    // a module.
    const std::string arguments = NullSinkArguments(name);
    return WaitFor([&arguments] { return RunCommand({ "pactl", "load-module", "module-null-sink", arguments }) == 0; });
}

bool PulseServer::AddNullSink(const std::string& name)
{
    const auto listed = [&name] {
        return RunCommand({ "sh", "-c", "pactl list short sinks | cut -f2 | grep -qx \"$0\"", name }) == 0;
    };
    return LoadNullSink(name) && WaitFor(listed) && WaitFor(DefaultSinkIsNull);
}

void PulseServer::Kill()
{
    End(m_pid, SIGKILL);
    Stop();
}

void PulseServer::Stop()
{
    End(m_pid, SIGTERM);
    End(m_sessionManager, SIGTERM);
    End(m_graph, SIGTERM);
    End(m_bus, SIGTERM);
}

PlainPlayer::PlainPlayer(const std::string& file, const std::string& sink, std::chrono::milliseconds latency)
    : m_pid(Spawn({ "pacat", "--playback", "--raw", "--rate=44100", "--channels=2", "--format=s16le",
                      "--device=" + sink, "--latency-msec=" + std::to_string(latency.count()), file },
        {}, true))
{
}

PlainPlayer::~PlainPlayer()
{
    End(m_pid, SIGTERM);
}

bool PlainPlayer::Wait()
{
    if (m_pid <= 0)
        return false;
    const int status = test::Wait(m_pid);
    m_pid = -1;
    return status == 0;
}

SilentStream::SilentStream()
    : m_pid(Spawn({ "pacat", "--playback", "--raw", "--rate=44100", "--channels=2", "--format=s16le",
        "--latency-msec=10", "/dev/zero" }))
{
    // Give it time to connect and the sink time to take up its latency.
    std::this_thread::sleep_for(200ms);
}

SilentStream::~SilentStream()
{
    End(m_pid, SIGTERM);
}

MonitorRecorder::MonitorRecorder(const PulseServer& server, const std::string& sink)
    : m_sink(sink)
    , m_file(server.Dir() + "/" + sink + ".monitor.raw")
    // The PulseAudio daemon's monitor runs seconds behind and loses whole
    // chunks unless asked for a short latency. PipeWire runs its whole graph
    // at the shortest latency any client asks for, and at 10 ms its blocks
    // are so short that a busy machine drops some: there the recorder asks
    // for no less than the program under test.
    , m_latency(server.Kind() == ServerKind::PipeWire ? "--latency-msec=100" : "--latency-msec=10")
    , m_settle(server.Kind() == ServerKind::PipeWire ? 400ms : 150ms)
{
}

MonitorRecorder::~MonitorRecorder()
{
    Stop();
}

bool MonitorRecorder::Start()
{
    unlink(m_file.c_str());
    // A short latency: otherwise the monitor runs seconds behind and the
    // recording loses whole chunks. In real time where it may be, so that
    // on a busy machine it loses nothing of what was played either.
    m_pid = Spawn({ "parec", "-d", m_sink + ".monitor", "--rate=44100", "--channels=2", "--format=s16le", m_latency },
        m_file, true);
    if (m_pid <= 0)
        return false;
    // The first samples can come in fits while the monitor settles; wait
    // until a steady fifth of a second has arrived.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    off_t firstSize = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat info { };
        if (stat(m_file.c_str(), &info) == 0 && info.st_size > 0) {
            if (firstSize == 0)
                firstSize = info.st_size;
            else if (info.st_size - firstSize >= 44100 * 4 / 5)
                return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::size_t MonitorRecorder::SamplesSoFar() const
{
    struct stat info { };
    return stat(m_file.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) / 2 : 0;
}

std::vector<std::int16_t> MonitorRecorder::Stop()
{
    if (m_pid <= 0)
        return {};
    // What was played last reaches the recorder up to its latency later,
    // and later still on a busy machine.
    std::this_thread::sleep_for(m_settle);
    // SIGINT lets the recorder finish its file.
    End(m_pid, SIGINT);
    const auto bytes = ReadFile(m_file);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

} // namespace kazune::test
