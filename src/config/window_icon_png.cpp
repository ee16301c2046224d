// The secondary windows' icon: the PNG file as it is in the tree, linked in with .incbin.

#include "config/context.h"

__asm__(
    ".section .rodata.tessaran_window_icon,\"a\",@progbits\n"
    ".globl tessaran_window_icon_png\n"
    "tessaran_window_icon_png:\n"
    ".incbin \"" TESSARAN_WINDOW_ICON_PNG
    "\"\n"
    ".globl tessaran_window_icon_png_end\n"
    "tessaran_window_icon_png_end:\n"
    ".previous\n");

extern "C" const std::uint8_t tessaran_window_icon_png[];
extern "C" const std::uint8_t tessaran_window_icon_png_end[];

namespace tessaran::config {

std::span<const std::uint8_t> window_icon_png() { return {tessaran_window_icon_png, tessaran_window_icon_png_end}; }

}  // namespace tessaran::config
