#include "clip_resource.h"

#include <windows.h>

namespace kazune {

std::span<const std::byte> ClipResource(std::uint16_t clip)
{
    // The clips are resources of type "WAVE" named by their number, in
    // Japanese. A loaded resource stays in the program image for the whole
    // run.
    const HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceExW(module, L"WAVE", MAKEINTRESOURCEW(clip), MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT));
    if (!found)
        found = FindResourceW(module, MAKEINTRESOURCEW(clip), L"WAVE");
    if (!found)
        return {};
    const HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data)
        return {};
    return { static_cast<const std::byte*>(data), SizeofResource(module, found) };
}

} // namespace kazune
