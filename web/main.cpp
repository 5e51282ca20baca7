#include <emscripten.h>

#include <exception>

#include "console/console.hpp"
#include "show/show.hpp"
#include "web/web_device.hpp"

EM_JS(void, zepmorl_show_over, (int status), { zepmorlPage.showOver(status); });
EM_JS(void, zepmorl_show_failed, (const char* message), { zepmorlPage.showFailed(UTF8ToString(message)); });

// The page calls this once the visitor has pressed a key or tapped to start.
int main() {
  using namespace zepmorl;
  try {
    WebDevice device;
    Console console(device);
    const int status = play_show(console);
    zepmorl_show_over(status);
    return status;
  } catch (const std::exception& e) {
    zepmorl_show_failed(e.what());
    return 1;
  }
}
