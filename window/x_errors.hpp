#pragma once

namespace zepmorl {

// SDL wakes its own wait by an event sent to the window over a second X
// connection; a window closed at that moment makes the server answer that
// request with BadWindow, which Xlib's default handler turns into a five-line
// report and exit(1), in place of the show's own end. Such an error is no
// fault: it is let pass. Any other still ends the program, in one line.
void let_pass_requests_to_windows_gone();

}  // namespace zepmorl
