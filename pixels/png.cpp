/*
 * Converts between 0x00RRGGBB pixels and PNG bytes through libspng. Encoding and decoding work in
 * memory, and the file functions wrap them with reading and writing. Library errors go through one
 * check that throws PngError, and owning pointers release the library's objects on each way out.
 */
#include "pixels/png.hpp"

#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace zepmorl {

namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// libspng returns zero for success; the text in front says which step failed.
void check(int error, const char* doing) {
  if (error) throw PngError(std::string(doing) + ": " + spng_strerror(error));
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Image& image) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(image.pixels.size() * 3);
  // Narrowing to a byte keeps the low eight bits, so 0x123456 becomes 0x12, 0x34, 0x56, and the
  // top byte is dropped.
  for (Pixel p : image.pixels) {
    rgb.push_back(static_cast<std::uint8_t>(p >> 16));
    rgb.push_back(static_cast<std::uint8_t>(p >> 8));
    rgb.push_back(static_cast<std::uint8_t>(p));
  }
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw PngError("PNG encoder: out of memory");
  // Must be set before encoding, or there would be no buffer to fetch at the end.
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "PNG encoder");
  check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 9), "PNG encoder");
  // Fields left at zero choose the standard compression and filter methods and no interlacing.
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(image.width);
  header.height = static_cast<std::uint32_t>(image.height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &header), "PNG header");
  // SPNG_FMT_PNG means the input already has the header's layout, and finalizing writes the
  // closing chunk.
  check(spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "PNG encoding");
  std::size_t length = 0;
  int error = 0;
  // The caller owns this buffer, which came from malloc, so it is released with free once the
  // bytes have been copied into the result.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &length, &error), &std::free);
  check(error, "PNG encoding");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + length};
}

Image decode_png(const std::vector<std::uint8_t>& png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) throw PngError("PNG decoder: out of memory");
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "PNG decoder");
  spng_ihdr header{};
  check(spng_get_ihdr(ctx.get(), &header), "PNG header");
  std::size_t size = 0;
  // The size is that of the converted output, three bytes a pixel, whatever depth or colour type
  // the file has.
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size), "PNG size");
  std::vector<std::uint8_t> rgb(size);
  check(spng_decode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0), "PNG decoding");
  Image image(static_cast<int>(header.width), static_cast<int>(header.height));
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = (Pixel{rgb[3 * i]} << 16) | (Pixel{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
  return image;
}

void write_png(const Image& image, const std::string& path) {
  // Encoding comes before opening, so an image that fails to encode does not truncate an existing
  // file.
  const std::vector<std::uint8_t> png = encode_png(image);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) throw PngError(path + ": " + std::strerror(errno));
}

Image read_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PngError(path + ": " + std::strerror(errno));
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The decoder knows nothing of files, so its errors are thrown again with the path in front.
  try {
    return decode_png(png);
  } catch (const PngError& e) {
    throw PngError(path + ": " + e.what());
  }
}

}  // namespace zepmorl
