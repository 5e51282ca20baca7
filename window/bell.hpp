#pragma once
// The bell as the PC speaker sounds it: a short square wave, queued to SDL
// audio so that ringing never holds the show up. Without an audio device it
// stays silent, and says nothing. An open device keeps a thread busy feeding it silence, so it
// is opened at a ring and closed again once the bell has been quiet a while.

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "console/device.hpp"

namespace zepmorl {

inline constexpr int bell_frequency_hz = 800;
inline constexpr std::chrono::milliseconds bell_length{250};

// One ring as signed 16-bit mono samples at this rate.
std::vector<std::int16_t> bell_samples(int sample_rate);

class Bell {
 public:
  Bell();
  ~Bell();
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void ring(SteadyTime now);
  // When the audio device may be closed, the rings queued so far sounded; nullopt while closed.
  std::optional<SteadyTime> settles_at() const;
  // Closes the audio device once that time has come.
  void settle(SteadyTime now);

 private:
  bool open();

  void* alsa_ = nullptr;  // the sound library, held while its errors are kept quiet
  bool have_audio_ = false;
  SDL_AudioDeviceID device_ = 0;
  std::vector<std::int16_t> ring_;
  int ring_rate_ = 0;
  std::optional<SteadyTime> sounding_until_;
};

}  // namespace zepmorl
