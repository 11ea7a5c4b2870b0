// How the reading thread is raised: directly where the process may, through
// the real RealtimeKit (with PolicyKit, as desktops run it) on a system bus
// of the test's own, and not at all where everything is refused, quietly and
// at once. Each case that must not have root's rights runs in a child
// process: as root without the right to raise scheduling, or as nobody.
#include "realtime.h"

#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// How a thread was scheduled while raised, and after.
struct Seen {
    Scheduling granted = Scheduling::Normal;
    int policy = -1; // while raised, without SCHED_RESET_ON_FORK
    bool resetOnFork = false;
    int priority = 0;
    int nice = 0;
    int policyAfter = -1;
    int niceAfter = 0;
};

int NiceOf(pid_t thread)
{
    return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

// Raises a new thread, as an output does when it opens, and looks at it.
Seen RaiseAThread()
{
    Seen seen;
    std::thread([&seen] {
        const pid_t self = gettid();
        {
            const RaisedScheduling raised;
            seen.granted = raised.Granted();
            const int policy = sched_getscheduler(self);
            seen.policy = policy & ~SCHED_RESET_ON_FORK;
            seen.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
            sched_param param {};
            sched_getparam(self, &param);
            seen.priority = param.sched_priority;
            seen.nice = NiceOf(self);
        }
        seen.policyAfter = sched_getscheduler(self) & ~SCHED_RESET_ON_FORK;
        seen.niceAfter = NiceOf(self);
    }).join();
    return seen;
}

// Who raises the thread in the child process.
enum class Who {
    Nobody, // an ordinary user outside any login session
    RootWithoutTheRight, // root without CAP_SYS_NICE, and no RLIMIT_RTPRIO
};

bool DropTheRightToRaise()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const auto bit = 1u << CAP_SYS_NICE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    const rlimit none { 0, 0 };
    return syscall(SYS_capset, &header, data) == 0 && setrlimit(RLIMIT_RTPRIO, &none) == 0
        && setrlimit(RLIMIT_NICE, &none) == 0;
}

// A thread raised in a child process, with the system bus at `systemBus`:
// what it saw, and how long it all took.
struct InChild {
    Seen seen;
    std::chrono::steady_clock::duration took {};
    bool ran = false;
};

InChild RaiseInAChild(Who who, const std::string& systemBus)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
        const gid_t group = kNobody;
        if (who == Who::Nobody && (setgroups(1, &group) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(2);
        if (who == Who::RootWithoutTheRight && !DropTheRightToRaise())
            _exit(2);
        const Seen seen = RaiseAThread();
        const bool written = write(channel[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        _exit(written ? 0 : 3);
    }
    close(channel[1]);
    InChild result;
    result.ran = read(channel[0], &result.seen, sizeof result.seen) == static_cast<ssize_t>(sizeof result.seen);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.took = std::chrono::steady_clock::now() - start;
    result.ran = result.ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// A system bus of the test's own with RealtimeKit and PolicyKit on it,
// started as a desktop's are: as root, each dropping to its own user.
class RealtimeKit {
public:
    RealtimeKit()
    {
        char pattern[] = "/tmp/kazune-rtkit-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_dir = pattern;
        std::filesystem::permissions(m_dir, std::filesystem::perms::all);
        m_address = "unix:path=" + m_dir + "/system_bus_socket";
        std::ofstream(m_dir + "/system.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << m_address
            << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/></policy></busconfig>\n";
        m_bus = Start({ "dbus-daemon", "--nofork", "--config-file=" + m_dir + "/system.conf" });
        if (!test::WaitFor([this] { return std::filesystem::exists(m_dir + "/system_bus_socket"); }))
            return;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
        m_policyKit = Start({ "/usr/lib/polkit-1/polkitd", "--no-debug" });
        m_daemon = Start({ "/usr/libexec/rtkit-daemon" });
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        const auto answers = [this](const char* service, const char* path) {
            return test::WaitFor([&] {
                return test::RunCommand({ "dbus-send", "--bus=" + m_address, "--print-reply",
                           std::string("--dest=") + service, path, "org.freedesktop.DBus.Peer.Ping" })
                    == 0;
            });
        };
        m_running = answers("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
            && answers("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1");
    }
    ~RealtimeKit()
    {
        for (const pid_t pid : { m_daemon, m_policyKit, m_bus }) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    RealtimeKit(const RealtimeKit&) = delete;
    RealtimeKit& operator=(const RealtimeKit&) = delete;

    bool Running() const { return m_running; }
    const std::string& Address() const { return m_address; }

private:
    // Standard output and error to /dev/null: RealtimeKit limits the size
    // of the files it may write to nothing, and dies writing to one.
    static pid_t Start(const std::vector<std::string>& args)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    std::string m_dir;
    std::string m_address;
    pid_t m_bus = -1;
    pid_t m_policyKit = -1;
    pid_t m_daemon = -1;
    bool m_running = false;
};

// Root may set real time itself: SCHED_FIFO at the chosen priority, not
// passed on to children, and given back when the output closes.
TEST(RealtimeTest, RootSetsRealTimeItselfAndGivesItBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Seen seen = RaiseAThread();
    EXPECT_EQ(seen.granted, Scheduling::Realtime);
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_TRUE(seen.resetOnFork);
    EXPECT_EQ(seen.priority, RaisedScheduling::kPriority);
    EXPECT_EQ(seen.policyAfter, SCHED_OTHER);
    EXPECT_EQ(seen.niceAfter, 0);
}

// Where the process may not raise its threads itself, RealtimeKit grants
// real time once the process has limited its real-time CPU time as it
// requires; given back when the output closes.
TEST(RealtimeTest, RealtimeKitGrantsRealTimeWhereTheProcessMayNotSetIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run RealtimeKit";
    const RealtimeKit rtkit;
    ASSERT_TRUE(rtkit.Running()) << "RealtimeKit or PolicyKit did not start";
    const InChild child = RaiseInAChild(Who::RootWithoutTheRight, rtkit.Address());
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.seen.granted, Scheduling::Realtime);
    EXPECT_TRUE(child.seen.policy == SCHED_RR || child.seen.policy == SCHED_FIFO) << child.seen.policy;
    EXPECT_EQ(child.seen.priority, RaisedScheduling::kPriority);
    EXPECT_EQ(child.seen.policyAfter, SCHED_OTHER);
}

// Refused everywhere: by RealtimeKit (PolicyKit grants nothing to a process
// outside a login session), or with no system bus at all (a minimal
// install, a container). The thread stays as it was, and the reading does
// not wait for it.
TEST(RealtimeTest, WhereEverythingIsRefusedTheThreadStaysAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const RealtimeKit rtkit;
    ASSERT_TRUE(rtkit.Running()) << "RealtimeKit or PolicyKit did not start";
    for (const std::string& bus : { rtkit.Address(), std::string("unix:path=/nonexistent/system_bus_socket") }) {
        const InChild child = RaiseInAChild(Who::Nobody, bus);
        ASSERT_TRUE(child.ran) << bus;
        EXPECT_EQ(child.seen.granted, Scheduling::Normal) << bus;
        EXPECT_EQ(child.seen.policy, SCHED_OTHER) << bus;
        EXPECT_EQ(child.seen.nice, 0) << bus;
        EXPECT_LT(child.took, 1s) << bus;
    }
}

} // namespace
} // namespace kazune
