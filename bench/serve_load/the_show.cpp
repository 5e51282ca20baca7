// What the show itself asks for, played at once on a recording device with the
// load client's answers: its pauses, where it waits for the closing key, the
// bytes its frames make in the load client's terminal.
#include <cctype>

#include "bench/serve_load/load.hpp"
#include "console/console.hpp"
#include "console/key_decoder.hpp"
#include "harness/recording_device.hpp"
#include "show/show.hpp"
#include "terminal/renderer.hpp"
#include "terminal/terminal_kind.hpp"
#include "terminal/terminal_rules.hpp"

namespace zepmorl::load {
namespace {

KeyQueue keys_of(std::string_view typed) {
  KeyDecoder decoder;
  KeyQueue keys;
  for (char c : typed) decoder.feed(static_cast<std::uint8_t>(c), keys);
  decoder.elapsed(KeyDecoder::escape_timeout, keys);
  return keys;
}

// The answers typed ahead, as the load client types them.
harness::RecordingDevice played_show() {
  harness::RecordingDevice device;
  for (Key key : keys_of(std::string(Answers::callsign) + Answers::name_and_key)) device.type_ahead(key);
  Console console(device);
  play_show(console);
  return device;
}

}  // namespace

std::chrono::nanoseconds show_length() {
  std::chrono::nanoseconds total{};
  for (auto pause : played_show().pauses()) total += pause;
  return total;
}

std::chrono::nanoseconds closing_key_after_name() {
  std::string name(Answers::name_and_key);
  name.pop_back();
  harness::RecordingDevice device({{{}, keys_of(Answers::callsign)}, {{}, keys_of(name)}, {{}, keys_of(" ")}});
  Console console(device);
  play_show(console);
  std::vector<SteadyTime> handed;
  for (const harness::DeviceCall& call : device.calls())
    if (call.kind == harness::DeviceCall::Kind::key_wait && !call.keys.empty()) handed.push_back(call.at);
  return handed.size() == 3 ? handed[2] - handed[1] : std::chrono::nanoseconds{};
}

std::size_t show_own_bytes() {
  std::string term = telnet_load_options().terminal_type;
  for (char& c : term) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const TerminalKind kind = terminal_kind(term.c_str(), nullptr);
  const TerminalModes modes = terminal_modes(kind);
  Renderer renderer(kind);
  std::string out(modes.enter);
  const harness::RecordingDevice played = played_show();
  for (const Screen& frame : played.frames()) renderer.render(frame, TerminalSize{}, out);
  if (!played.frames().empty()) renderer.fresh_line(played.frames().back(), out);
  return out.size() + modes.leave.size();
}

}  // namespace zepmorl::load
