// The lParam of the key messages that both displays post: repeat count 1,
// the PC scan code in bits 16..23, the extended bit (24) for the cursor
// block, the context bit (29) for a key with Alt, and on a WM_KEYDOWN of
// Enter, Backspace, Tab or Escape the untranslated mark of the keyboard
// contract (core/windows_internal.h), from which TranslateMessage makes
// the character.
#pragma once

#include "win/types.h"

namespace plat::display {

// The PC scan code of a virtual key (0 when unknown), and whether it is an
// extended key (the cursor block).
int scan_code(win::WPARAM vk, bool* extended = nullptr);

// The lParam of a key message of a virtual key, with Alt or without.
win::LPARAM key_lparam(win::WPARAM vk, bool alt = false);

// The lParam of a WM_KEYDOWN without Alt: key_lparam, and the untranslated
// mark for Enter, Backspace, Tab and Escape.
win::LPARAM keydown_lparam(win::WPARAM vk);

// The lParam of a WM_CHAR typed without a key of its own: repeat count 1.
constexpr win::LPARAM kCharLParam = 1;

}  // namespace plat::display
