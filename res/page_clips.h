#pragma once

#include <cstdint>
#include <span>

namespace kazune {

// The browser page's clips are not built into the program: the page fetches
// them, decodes them and hands each one in here as interleaved 16-bit
// samples, before the first reading. Each is kept for the whole run as a
// RIFF/WAVE file of the layout given, which the clip bank then checks as it
// checks a built-in clip: a clip of the wrong layout is found malformed, one
// never handed in missing. A clip handed in again replaces the first; once
// the bank has been read, clips handed in are no longer looked at.
void KeepPageClip(
    std::uint16_t clip, std::uint16_t channels, std::uint32_t sampleRate, std::span<const std::int16_t> samples);

} // namespace kazune
