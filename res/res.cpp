// The resources themselves are compiled in by rcc; this file gives the
// library a translation unit of its own.
