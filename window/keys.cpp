/*
 * Turns an SDL key press into a console key in two steps: the key code becomes a name, and key_for
 * looks that name up together with the state of Ctrl and Alt. The window's own fullscreen keys are
 * sifted out before this.
 */
#include "window/keys.hpp"

#include <array>
#include <string>

#include "console/key_names.hpp"

namespace zepmorl {

namespace {

bool is_enter(SDL_Keycode key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

// SDL's key as the one table names it; empty for a key it has no name for.
std::string name_of(SDL_Keycode key) {
  // SDL gives a printable key the character it types, unshifted.
  if (key >= 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
  // SDL numbers F1 to F12 consecutively, so SDLK_F5 - SDLK_F1 + 1 is 5 and gives "F5".
  if (key >= SDLK_F1 && key <= SDLK_F12) return "F" + std::to_string(key - SDLK_F1 + 1);
  if (is_enter(key)) return "Enter";
  switch (key) {
    case SDLK_BACKSPACE: return "Backspace";
    case SDLK_TAB: return "Tab";
    case SDLK_ESCAPE: return "Escape";
    case SDLK_UP: return "ArrowUp";
    case SDLK_DOWN: return "ArrowDown";
    case SDLK_LEFT: return "ArrowLeft";
    case SDLK_RIGHT: return "ArrowRight";
    case SDLK_HOME: return "Home";
    case SDLK_END: return "End";
    case SDLK_PAGEUP: return "PageUp";
    case SDLK_PAGEDOWN: return "PageDown";
    case SDLK_INSERT: return "Insert";
    case SDLK_DELETE: return "Delete";
    case SDLK_PAUSE: return "Pause";
    case SDLK_CANCEL: return "Cancel";
    default: return {};
  }
}

}  // namespace

bool toggles_fullscreen(SDL_Keycode key, Uint16 modifiers) {
  return key == SDLK_F11 || (is_enter(key) && (modifiers & KMOD_ALT));
}

std::optional<Key> console_key(SDL_Keycode key, Uint16 modifiers) {
  // Tested before the lookup, so Alt+Enter never reaches the show as Enter; Enter without Alt goes
  // on to key_for.
  if (toggles_fullscreen(key, modifiers)) return std::nullopt;
  const std::string name = name_of(key);
  if (name.empty()) return std::nullopt;
  return key_for(name, {.ctrl = (modifiers & KMOD_CTRL) != 0, .alt = (modifiers & KMOD_ALT) != 0});
}

}  // namespace zepmorl
