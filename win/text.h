#pragma once

#include <string>
#include <string_view>

namespace kazune {

// The program's texts are UTF-8; Windows takes UTF-16.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

} // namespace kazune
