#pragma once

#include <cstdint>
#include <vector>

namespace kazune::test {

// The simplest waveOut player: every clip queued whole at once, then waited
// for. It measures Wine's own drops in the same run as Kazune's output.
// False if the device cannot be opened or the clips do not finish within
// their length and ten seconds.
bool PlayBare(const std::vector<std::vector<std::int16_t>>& clips);

} // namespace kazune::test
