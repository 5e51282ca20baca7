#include "window/keys.hpp"

namespace zepmorl {

namespace {

bool is_enter(SDL_Keycode key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

}  // namespace

bool toggles_fullscreen(SDL_Keycode key, Uint16 modifiers) {
  return key == SDLK_F11 || (is_enter(key) && (modifiers & KMOD_ALT));
}

std::optional<Key> console_key(SDL_Keycode key, Uint16 modifiers) {
  if (toggles_fullscreen(key, modifiers)) return std::nullopt;
  // Break, as the terminal's raw mode hands it over: the byte Ctrl+C types.
  if ((modifiers & KMOD_CTRL) && (key == SDLK_c || key == SDLK_PAUSE)) return Key::character(ascii::ctrl_c);
  if (key >= SDLK_F1 && key <= SDLK_F10) return Key::special(static_cast<std::uint8_t>(scan::f1 + (key - SDLK_F1)));
  if (is_enter(key)) return Key::character(ascii::enter);
  switch (key) {
    case SDLK_BACKSPACE: return Key::character(ascii::backspace);
    case SDLK_TAB: return Key::character(ascii::tab);
    case SDLK_ESCAPE: return Key::character(ascii::esc);
    case SDLK_UP: return Key::special(scan::up);
    case SDLK_DOWN: return Key::special(scan::down);
    case SDLK_LEFT: return Key::special(scan::left);
    case SDLK_RIGHT: return Key::special(scan::right);
    case SDLK_HOME: return Key::special(scan::home);
    case SDLK_END: return Key::special(scan::end);
    case SDLK_PAGEUP: return Key::special(scan::page_up);
    case SDLK_PAGEDOWN: return Key::special(scan::page_down);
    case SDLK_INSERT: return Key::special(scan::insert);
    case SDLK_DELETE: return Key::special(scan::del);
    case SDLK_F12: return Key::special(scan::f12);
    default: return std::nullopt;
  }
}

}  // namespace zepmorl
