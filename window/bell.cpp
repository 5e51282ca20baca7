#include "window/bell.hpp"

#include <dlfcn.h>

#include <algorithm>

namespace zepmorl {

namespace {

// Loud enough to be heard, well short of clipping.
constexpr std::int16_t amplitude = 6000;
// Rings close together (a prompt's bell, then a refused key) share one opening.
constexpr std::chrono::seconds quiet_before_closing{2};

// Where ALSA finds no sound card it writes lines of its own to stderr, while
// SDL only reports that there is no device; the bell is then silent, which is
// all there is to say. Its library, the very one SDL loads, is told to be quiet.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void* quieted_alsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return nullptr;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  if (const auto set = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler")))
    set(ignore_alsa_error);
  return alsa;
}

}  // namespace

std::vector<std::int16_t> bell_samples(int sample_rate) {
  const auto count = static_cast<std::size_t>(sample_rate * bell_length.count() / 1000);
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The first half of each period high, the second low.
    const bool high = (i * 2 * bell_frequency_hz / static_cast<std::size_t>(sample_rate)) % 2 == 0;
    samples[i] = high ? amplitude : static_cast<std::int16_t>(-amplitude);
  }
  return samples;
}

Bell::Bell() : alsa_(quieted_alsa()) { have_audio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

Bell::~Bell() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  if (have_audio_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (alsa_ != nullptr) dlclose(alsa_);
}

bool Bell::open() {
  if (device_ != 0) return true;
  if (!have_audio_) return false;
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 1024;
  SDL_AudioSpec have{};
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (device_ == 0) {
    // No device now is no device later: the show plays silent.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    have_audio_ = false;
    return false;
  }
  if (ring_.empty() || have.freq != ring_rate_) {
    ring_ = bell_samples(have.freq);
    ring_rate_ = have.freq;
  }
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

void Bell::ring(SteadyTime now) {
  if (!open()) return;
  if (SDL_QueueAudio(device_, ring_.data(), static_cast<Uint32>(ring_.size() * sizeof ring_[0])) != 0) return;
  // Rings queue one after another, as a speaker would sound them.
  sounding_until_ = std::max(sounding_until_.value_or(now), now) + bell_length;
}

std::optional<SteadyTime> Bell::settles_at() const {
  if (!sounding_until_) return std::nullopt;
  return *sounding_until_ + quiet_before_closing;
}

void Bell::settle(SteadyTime now) {
  if (!sounding_until_ || now < *settles_at()) return;
  if (SDL_GetQueuedAudioSize(device_) > 0) return;
  SDL_CloseAudioDevice(device_);
  device_ = 0;
  sounding_until_.reset();
}

}  // namespace zepmorl
