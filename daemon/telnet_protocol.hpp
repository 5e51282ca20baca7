#pragma once
// The telnet protocol as the daemon speaks it to one visitor: commands and
// option negotiation taken out of the client's bytes, the terminal type and
// window size it reports, the replies it is owed, and the show's bytes made
// safe for the wire. Pure: bytes in, bytes out, no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zepmorl::daemon {

namespace telnet {
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249,
                              EL = 248, EC = 247, AYT = 246, AO = 245, IP = 244, BRK = 243, DM = 242, NOP = 241,
                              SE = 240;
inline constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31, NEW_ENVIRON = 39;
inline constexpr std::uint8_t IS = 0, SEND = 1;
}  // namespace telnet

struct WindowSize {
  int columns = 0, rows = 0;  // 0: the client did not say
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class TelnetProtocol {
 public:
  // A subnegotiation longer than this is cut off and its content not believed.
  static constexpr std::size_t max_subnegotiation = 96;

  // What the daemon asks for at the start: the client's terminal type and
  // window size, and character-at-a-time input that it does not echo itself.
  std::string opening();

  // Takes bytes from the client: appends the show's input to data, as a
  // terminal would pass the keys, and whatever the negotiation owes the client to reply.
  void receive(std::string_view bytes, std::string& data, std::string& reply);

  // Appends the show's bytes as they must go on the wire.
  void encode(std::string_view show_bytes, std::string& out) const;

  // Both answers the show starts with have come: the terminal type, and the
  // window size, each given or refused.
  bool negotiated() const { return type_answered_ && size_answered_; }
  // The terminal type in lower case, once the client gave one that could be a name.
  const std::optional<std::string>& terminal_type() const { return terminal_type_; }
  const WindowSize& window_size() const { return window_size_; }
  // The show's bytes go as they are, the client having agreed to binary.
  bool sends_binary() const { return ours_[telnet::BINARY] == Option::yes; }
  // The window size changed since the last call.
  bool take_resize();

 private:
  enum class Option : std::uint8_t { no, yes, asked };
  enum class State : std::uint8_t { data, iac, verb, sub, sub_iac };
  // Each option's state in two bits: a side's 256 options in 64 bytes, kept
  // for every visitor of a crowd.
  class Options {
   public:
    Option operator[](std::uint8_t option) const {
      return static_cast<Option>(bits_[option / 4u] >> (option % 4u * 2) & 3u);
    }
    void set(std::uint8_t option, Option state) {
      std::uint8_t& bits = bits_[option / 4u];
      const unsigned shift = option % 4u * 2;
      bits = static_cast<std::uint8_t>((bits & ~(3u << shift)) | static_cast<unsigned>(state) << shift);
    }

   private:
    std::array<std::uint8_t, 64> bits_{};
  };

  void command(std::uint8_t verb, std::uint8_t option, std::string& reply);
  void byte_of_data(std::uint8_t byte, std::string& data);
  void subnegotiation(std::string& reply);
  static bool we_may(std::uint8_t option);
  static bool they_may(std::uint8_t option);
  void ask(std::uint8_t verb, std::uint8_t option, std::string& out);
  void they_enabled(std::uint8_t option, std::string& reply);

  Options ours_;    // options on our side (WILL/WONT)
  Options theirs_;  // options on the client's side (DO/DONT)
  State state_ = State::data;
  std::uint8_t verb_ = 0;
  std::string sub_;
  bool sub_overflowed_ = false;
  bool after_cr_ = false;
  bool type_answered_ = false, size_answered_ = false;
  bool resized_ = false;
  std::optional<std::string> terminal_type_;
  WindowSize window_size_;
};

}  // namespace zepmorl::daemon
