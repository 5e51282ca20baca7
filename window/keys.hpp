#pragma once
// SDL's key presses as the console's keys, through the console's table of key
// names. Typed text comes separately, as SDL text input; this is only for the
// keys that type no character, and Ctrl with a letter.

#include <SDL.h>

#include <optional>

#include "console/key.hpp"

namespace zepmorl {

// Alt+Enter and F11: the window's own keys, which the show never sees.
bool toggles_fullscreen(SDL_Keycode key, Uint16 modifiers);

// The console key for a press, or nullopt when it types text or means nothing to the show.
std::optional<Key> console_key(SDL_Keycode key, Uint16 modifiers);

}  // namespace zepmorl
