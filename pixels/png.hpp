#pragma once
// Images as PNG files, through libspng. Kept apart from the rasteriser so that
// a build without libspng (the web page) can still have the pixels.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pixels/image.hpp"

namespace zepmorl {

struct PngError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Eight-bit RGB, no alpha, no gamma or time chunks: the same image always gives the same bytes.
std::vector<std::uint8_t> encode_png(const Image& image);
Image decode_png(const std::vector<std::uint8_t>& png);

// Throw PngError, naming the file, when it cannot be written or read.
void write_png(const Image& image, const std::string& path);
Image read_png(const std::string& path);

}  // namespace zepmorl
