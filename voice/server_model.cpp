#include "server_model.h"

#include <algorithm>

namespace kazune {

ServerModel::ServerModel(Settings settings)
    : m_settings(settings)
{
}

ServerModel::Duration ServerModel::DurationOf(std::uint64_t bytes) const
{
    if (m_settings.bytesPerSecond == 0)
        return Duration(0);
    return Duration(static_cast<std::int64_t>(bytes * 1'000'000 / m_settings.bytesPerSecond));
}

std::uint64_t ServerModel::Unread() const
{
    const std::uint64_t before = QueuedBeforeAhead();
    return m_readIndex >= static_cast<std::int64_t>(before) ? 0 : before - static_cast<std::uint64_t>(m_readIndex);
}

void ServerModel::Connecting(Time now)
{
    m_progressAt = now;
}

void ServerModel::Queued(Time now, std::uint64_t bytes)
{
    // Nothing was waiting to be played: the time the server may take to
    // start counts from here.
    if (AllRead())
        m_progressAt = now;
    m_queued += bytes;
}

void ServerModel::QueuedAhead(Time now, std::uint64_t bytes)
{
    Queued(now, bytes);
    m_ahead = bytes;
}

void ServerModel::AheadConfirmed()
{
    m_ahead = 0;
}

void ServerModel::AheadTakenBack(std::uint64_t bytes)
{
    m_queued -= std::min(bytes, m_ahead);
    m_ahead = 0;
}

void ServerModel::Saw(Time now, std::int64_t readIndex, Duration sinkLatency)
{
    if (m_tracing)
        m_looks.push_back({ now, readIndex, sinkLatency });
    m_sinkLatency = sinkLatency;
    // A rewinding sink reads again what it had taken: nothing new.
    if (readIndex > m_readIndex) {
        const auto step = static_cast<std::uint64_t>(readIndex - m_readIndex);
        // The first read is not one block: a sink that starts may take more.
        if (m_heard && now - m_lastLook <= kSingleReadSpan)
            m_block = step;
        // The read came after the previous look; counting it from there
        // predicts the next reads early, never late.
        m_lastRead = m_lastLook.count() >= 0 ? m_lastLook : now;
        m_readIndex = readIndex;
        m_progressAt = now;
        m_heard = true;
    }
    m_lastLook = now;
}

void ServerModel::DrainConfirmed(Time now)
{
    m_progressAt = now;
}

ServerModel::Time ServerModel::NextClipDue(Duration reaction) const
{
    if (!m_heard)
        return Time::max();
    const std::uint64_t unread = Unread();
    if (m_block == 0) {
        // Taken at the pace of real time from the last read on, all that is
        // queued is gone by then, and no read can find the stream short
        // before.
        return m_lastRead + DurationOf(unread) - reaction;
    }
    // The reads still to come that find a whole block, then the one that
    // would find the stream short.
    const std::uint64_t wholeReads = unread / m_block;
    return m_lastRead + DurationOf((wholeReads + 1) * m_block) - reaction;
}

ServerModel::Time ServerModel::NextLook(Time now, Time until)
{
    const Duration toApproach = until == Time::max() ? kLookInterval : until - kApproach - now;
    return now + std::clamp(toApproach, Duration(1'000), kLookInterval);
}

ServerModel::Duration ServerModel::StillToHear(Time now) const
{
    const Duration lastBlockLeft = m_heard ? std::max(Duration(0), m_lastRead + BlockDuration() - now) : Duration(0);
    return DurationOf(Unread()) + m_sinkLatency + lastBlockLeft;
}

} // namespace kazune
