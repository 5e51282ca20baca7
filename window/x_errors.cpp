/*
 * Swaps Xlib's process-wide error handler for one that ignores BadWindow, whichever request caused
 * it, and ends the process on other errors.
 */
#include "window/x_errors.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

namespace zepmorl {

namespace {

int on_x_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  std::fprintf(stderr, "zepmorl-window: the X server refused a request (error %d, request %d.%d)\n",
               error->error_code, error->request_code, error->minor_code);
  std::fflush(stderr);
  // Skips atexit handlers and static destructors, which might call Xlib again from inside its
  // error handler; stdio is not flushed either, hence the fflush first.
  _exit(1);
}

}  // namespace

void let_pass_requests_to_windows_gone() { XSetErrorHandler(on_x_error); }

}  // namespace zepmorl
