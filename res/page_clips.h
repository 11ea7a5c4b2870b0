#pragma once

#include <cstddef>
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
//
// Makes room for clip `clip`, of `frames` frames of `channels` samples each,
// and returns where its samples go, zeroed: the caller writes them there, in
// place, before the bank is read. Empty if the clip would not fit a WAVE
// file.
std::span<std::int16_t> KeepPageClip(
    std::uint16_t clip, std::uint16_t channels, std::uint32_t sampleRate, std::size_t frames);

} // namespace kazune
