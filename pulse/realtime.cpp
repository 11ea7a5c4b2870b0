#include "realtime.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kazune {

namespace {

// The functions of libdbus that the request to RealtimeKit calls. libdbus
// comes with libpulse, so wherever there is sound it is there; it is loaded
// only when a reading first asks.
#define KAZUNE_DBUS_FUNCTIONS(F)                                                                                       \
    F(dbus_bus_get_private)                                                                                            \
    F(dbus_connection_close)                                                                                           \
    F(dbus_connection_send_with_reply_and_block)                                                                       \
    F(dbus_connection_set_exit_on_disconnect)                                                                          \
    F(dbus_connection_unref)                                                                                           \
    F(dbus_error_free)                                                                                                 \
    F(dbus_error_init)                                                                                                 \
    F(dbus_error_is_set)                                                                                               \
    F(dbus_message_append_args)                                                                                        \
    F(dbus_message_iter_get_arg_type)                                                                                  \
    F(dbus_message_iter_get_basic)                                                                                     \
    F(dbus_message_iter_init)                                                                                          \
    F(dbus_message_iter_recurse)                                                                                       \
    F(dbus_message_new_method_call)                                                                                    \
    F(dbus_message_unref)

struct DBus {
#define KAZUNE_DBUS_POINTER(name) decltype(&::name) name = nullptr;
    KAZUNE_DBUS_FUNCTIONS(KAZUNE_DBUS_POINTER)
#undef KAZUNE_DBUS_POINTER
};

// libdbus, loaded once; nullptr where it cannot be.
const DBus* LoadDBus()
{
    static const std::optional<DBus> loaded = []() -> std::optional<DBus> {
        void* handle = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return std::nullopt;
        DBus dbus;
#define KAZUNE_DBUS_RESOLVE(name)                                                                                      \
    dbus.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                             \
    if (!dbus.name)                                                                                                    \
        return std::nullopt;
        KAZUNE_DBUS_FUNCTIONS(KAZUNE_DBUS_RESOLVE)
#undef KAZUNE_DBUS_RESOLVE
        return dbus;
    }();
    return loaded ? &*loaded : nullptr;
}

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// An answer from a desktop's RealtimeKit takes a millisecond; the first one
// may start the service.
constexpr int kAnswerMs = 1000;

// A private connection to the system bus for one request: a shared one
// might be another library's, and closing it would break that.
class SystemBus {
public:
    explicit SystemBus(const DBus& dbus)
        : m_dbus(dbus)
    {
        DBusError error;
        m_dbus.dbus_error_init(&error);
        m_connection = m_dbus.dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        m_dbus.dbus_error_free(&error);
        // By default libdbus ends the whole program when the bus goes away.
        if (m_connection)
            m_dbus.dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
    }
    ~SystemBus()
    {
        if (m_connection) {
            m_dbus.dbus_connection_close(m_connection);
            m_dbus.dbus_connection_unref(m_connection);
        }
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool Connected() const { return m_connection != nullptr; }

    // Calls `method` of `interface` with the arguments `append` adds; the
    // reply, or nullptr when refused or unanswered (the caller unrefs it).
    template <typename Append> DBusMessage* Call(const char* interface, const char* method, Append append)
    {
        DBusMessage* call = m_dbus.dbus_message_new_method_call(kService, kPath, interface, method);
        if (!call)
            return nullptr;
        DBusMessage* reply = nullptr;
        if (append(call)) {
            DBusError error;
            m_dbus.dbus_error_init(&error);
            reply = m_dbus.dbus_connection_send_with_reply_and_block(m_connection, call, kAnswerMs, &error);
            m_dbus.dbus_error_free(&error);
        }
        m_dbus.dbus_message_unref(call);
        return reply;
    }

    // A property of RealtimeKit's, of D-Bus type `type`.
    template <typename T> std::optional<T> Property(const char* name, int type)
    {
        const char* interface = "org.freedesktop.RealtimeKit1";
        DBusMessage* reply = Call("org.freedesktop.DBus.Properties", "Get", [&](DBusMessage* call) {
            return m_dbus.dbus_message_append_args(
                call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        });
        if (!reply)
            return std::nullopt;
        std::optional<T> value;
        DBusMessageIter iter, variant;
        if (m_dbus.dbus_message_iter_init(reply, &iter)
            && m_dbus.dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            m_dbus.dbus_message_iter_recurse(&iter, &variant);
            if (m_dbus.dbus_message_iter_get_arg_type(&variant) == type) {
                T basic {};
                m_dbus.dbus_message_iter_get_basic(&variant, &basic);
                value = basic;
            }
        }
        m_dbus.dbus_message_unref(reply);
        return value;
    }

    // Asks for `method(thread, value)`; whether it was granted.
    template <typename T> bool Grant(const char* method, pid_t thread, int type, T value)
    {
        const dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
        DBusMessage* reply = Call(kService, method, [&](DBusMessage* call) {
            return m_dbus.dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, type, &value, DBUS_TYPE_INVALID);
        });
        if (!reply)
            return false;
        m_dbus.dbus_message_unref(reply);
        return true;
    }

private:
    const DBus& m_dbus;
    DBusConnection* m_connection = nullptr;
};

// What RealtimeKit allows, asked once per run.
struct Limits {
    bool answered = false;
    dbus_int32_t maxPriority = 0;
    dbus_int32_t minNice = 0;
    dbus_int64_t maxRtTimeUs = 0;
};

// Asks RealtimeKit to raise `thread`; what it granted.
Scheduling AskRealtimeKit(pid_t thread)
{
    // Whether RealtimeKit answers does not change during a run: once it has
    // not, readings do not wait for it again.
    static std::mutex mutex;
    static std::optional<Limits> limits;
    const std::lock_guard lock(mutex);
    if (limits && !limits->answered)
        return Scheduling::Normal;
    const DBus* dbus = LoadDBus();
    if (!dbus) {
        limits = Limits {};
        return Scheduling::Normal;
    }
    SystemBus bus(*dbus);
    if (!bus.Connected()) {
        limits = Limits {};
        return Scheduling::Normal;
    }
    if (!limits) {
        const auto priority = bus.Property<dbus_int32_t>("MaxRealtimePriority", DBUS_TYPE_INT32);
        const auto nice = bus.Property<dbus_int32_t>("MinNiceLevel", DBUS_TYPE_INT32);
        const auto rtTime = bus.Property<dbus_int64_t>("RTTimeUSecMax", DBUS_TYPE_INT64);
        limits = Limits {};
        if (!priority || !nice || !rtTime)
            return Scheduling::Normal;
        *limits = { true, *priority, *nice, *rtTime };
    }

    // RealtimeKit grants real time only to a process whose real-time threads
    // cannot hold a core for longer than it allows without blocking.
    rlimit rtTime {};
    if (limits->maxPriority > 0 && limits->maxRtTimeUs > 0 && getrlimit(RLIMIT_RTTIME, &rtTime) == 0) {
        const auto most = static_cast<rlim_t>(limits->maxRtTimeUs);
        if (rtTime.rlim_max == RLIM_INFINITY || rtTime.rlim_max > most) {
            rtTime.rlim_max = most;
            rtTime.rlim_cur = std::min(rtTime.rlim_cur, most);
        }
        const auto priority
            = static_cast<dbus_uint32_t>(std::min<dbus_int32_t>(RaisedScheduling::kPriority, limits->maxPriority));
        if (setrlimit(RLIMIT_RTTIME, &rtTime) == 0
            && bus.Grant("MakeThreadRealtime", thread, DBUS_TYPE_UINT32, priority))
            return Scheduling::Realtime;
    }
    const dbus_int32_t nice = std::max<dbus_int32_t>(RaisedScheduling::kNiceLevel, limits->minNice);
    if (nice < 0 && bus.Grant("MakeThreadHighPriority", thread, DBUS_TYPE_INT32, nice))
        return Scheduling::HighPriority;
    return Scheduling::Normal;
}

int SetScheduler(pid_t thread, int policy, int priority)
{
    sched_param param {};
    param.sched_priority = priority;
    return sched_setscheduler(thread, policy, &param);
}

} // namespace

const char* Describe(Scheduling scheduling)
{
    switch (scheduling) {
    case Scheduling::Normal:
        return "normal";
    case Scheduling::HighPriority:
        return "high priority";
    case Scheduling::Realtime:
        return "real time";
    }
    return "";
}

RaisedScheduling::RaisedScheduling()
    : m_thread(static_cast<pid_t>(syscall(SYS_gettid)))
{
    m_policy = sched_getscheduler(m_thread) & ~SCHED_RESET_ON_FORK;
    sched_param param {};
    sched_getparam(m_thread, &param);
    m_priority = param.sched_priority;
    errno = 0;
    m_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(m_thread));
    if (errno != 0)
        m_nice = 0;

    // Already real time, as the user started it: nothing to raise, and
    // nothing to give back.
    if (m_policy == SCHED_FIFO || m_policy == SCHED_RR) {
        m_granted = Scheduling::Realtime;
        return;
    }
    if (SetScheduler(m_thread, SCHED_FIFO | SCHED_RESET_ON_FORK, kPriority) == 0)
        m_granted = Scheduling::Realtime;
    else
        m_granted = AskRealtimeKit(m_thread);
    if (m_granted == Scheduling::Normal && setpriority(PRIO_PROCESS, static_cast<id_t>(m_thread), kNiceLevel) == 0)
        m_granted = Scheduling::HighPriority;
    m_raised = m_granted != Scheduling::Normal;
}

RaisedScheduling::~RaisedScheduling()
{
    if (!m_raised)
        return;
    // Lowering a thread's own scheduling needs no right, but clearing its
    // reset-on-fork flag does: the flag stays.
    if (m_granted == Scheduling::Realtime)
        SetScheduler(m_thread, m_policy | SCHED_RESET_ON_FORK, m_priority);
    setpriority(PRIO_PROCESS, static_cast<id_t>(m_thread), m_nice);
}

} // namespace kazune
