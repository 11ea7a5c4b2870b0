/*
 * Plays the clips back to back through waveOut and blocks until they are done or time runs out.
 * Each clip gets one header, all are queued before any waiting, and the driver's done flags are
 * then polled. The device plays straight from the caller's vectors, so every path after opening it
 * takes the buffers back before returning.
 */
#include "bare_player.h"

#include <windows.h>

#include <mmsystem.h>

#include <chrono>
#include <thread>

namespace kazune::test {

bool PlayBare(const std::vector<std::vector<std::int16_t>>& clips)
{
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = 44100 * 4;
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return false;
    // Sized once and never grown: the driver keeps each queued header's address, so a reallocation
    // would leave it dangling.
    std::vector<WAVEHDR> headers(clips.size());
    std::size_t frames = 0;
    bool queued = true;
    for (std::size_t i = 0; i < clips.size() && queued; ++i) {
        auto& header = headers[i];
        header.lpData = reinterpret_cast<LPSTR>(const_cast<std::int16_t*>(clips[i].data()));
        header.dwBufferLength = static_cast<DWORD>(clips[i].size() * 2);
        frames += clips[i].size() / 2;
        // A header must be prepared before it is written. The first failure ends the loop, skips
        // the wait and leaves the result false.
        queued = waveOutPrepareHeader(device, &header, sizeof header) == MMSYSERR_NOERROR
            && waveOutWrite(device, &header, sizeof header) == MMSYSERR_NOERROR;
    }
    // 132300 frames, for example, give 3000 ms plus the ten seconds of grace.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frames * 1000 / 44100)
        + std::chrono::seconds(10);
    bool done = false;
    while (queued && !done && std::chrono::steady_clock::now() < deadline) {
        // Assumed until a header without the flag disproves it, so an empty list counts as done on
        // the first pass.
        done = true;
        for (const auto& header : headers)
            done = done && (header.dwFlags & WHDR_DONE) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Hands back buffers still queued after a timeout or a failed write; a header cannot be
    // unprepared while it is in the queue.
    waveOutReset(device);
    for (auto& header : headers) {
        if (header.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(device, &header, sizeof header);
    }
    waveOutClose(device);
    return done;
}

} // namespace kazune::test
