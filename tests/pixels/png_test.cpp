/*
 * Checks that an image survives encoding and decoding, in memory and through a file, and that bad
 * bytes or an unusable path end in a PngError. The helpers build images, from a function of x and
 * y or from a Screen drawn by a Raster, and damage an encoded PNG in one chosen place. Files made
 * in the temporary directory have fixed names and are removed at the end of the test that wrote
 * them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "pixels/png.hpp"
#include "pixels/raster.hpp"

namespace zepmorl {
namespace {

Image filled(int width, int height, const std::function<Pixel(int, int)>& colour) {
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at(x, y) = colour(x, y);
  return image;
}

Image text_screen() {
  Screen screen;
  screen.set_colors(14, 1);
  screen.move_cursor(12, 30);
  screen.write_text("┌─ Zepmorl ─┐"_cp);
  Raster raster;
  raster.draw(screen, {});
  return raster.image();
}

// The sizes come first because equal pixels alone do not fix a shape: 2x3 and 3x2 both hold six. A
// failed ASSERT leaves only this helper, so a caller's loop still goes on to its next case.
void expect_same_image(const Image& expected, const Image& actual) {
  ASSERT_EQ(expected.width, actual.width);
  ASSERT_EQ(expected.height, actual.height);
  EXPECT_TRUE(expected.pixels == actual.pixels);
}

TEST(Png, DecodingTheEncodingGivesTheSameImage) {
  // The second case multiplies 0x010203 by a number that differs for each pixel, then flips one
  // whole channel chosen by x % 3: at (1, 0), 40 * 0x010203 is 0x285078, and flipping the middle
  // byte gives 0x28AF78.
  const struct {
    const char* name;
    Image image;
  } cases[] = {
      {"one black pixel", Image(1, 1)},
      // Each channel on its own, so that a swapped or shifted channel shows.
      {"odd width, every channel apart",
       filled(5, 3, [](int x, int y) { return Pixel(0x010203u * static_cast<unsigned>(x * 40 + y) ^ (0xFFu << (8 * (x % 3)))); })},
      {"white and black extremes", filled(2, 2, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFu : 0u; })},
      {"a text screen at native size", text_screen()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_image(c.image, decode_png(encode_png(c.image)));
  }
}

TEST(Png, AFileReadBackIsTheImageWritten) {
  const std::string path = ::testing::TempDir() + "png_test_round_trip.png";
  const Image image = text_screen();
  write_png(image, path);
  expect_same_image(image, read_png(path));
  std::filesystem::remove(path);
}

// A PNG whose image data's zlib checksum is wrong, its chunk's CRC made right:
// damage that only the checksum of the inflated bytes finds.
std::vector<std::uint8_t> with_wrong_adler32(std::vector<std::uint8_t> png) {
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  // Chunks begin after the 8-byte signature, and each is 4 bytes of length, 4 of type, the data
  // and 4 of CRC, hence the step of 12 plus the length.
  for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + u32(at)) {
    const std::uint32_t length = u32(at);
    if (std::string(png.begin() + static_cast<std::ptrdiff_t>(at) + 4, png.begin() + static_cast<std::ptrdiff_t>(at) + 8) != "IDAT")
      continue;
    png[at + 8 + length - 1] ^= 0x01;  // the Adler-32's last byte ends the chunk's data
    std::uint32_t crc = 0xFFFFFFFF;
    // The CRC covers the type and the data but not the length, so it starts at at + 4. The mask 0
    // - (crc & 1) is all ones when the low bit is set and zero otherwise.
    for (std::size_t i = at + 4; i < at + 8 + length; ++i) {
      crc ^= png[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
  }
  ADD_FAILURE() << "no IDAT chunk";
  return png;
}

TEST(Png, BadDataIsAPngError) {
  std::vector<std::uint8_t> truncated = encode_png(text_screen());
  truncated.resize(truncated.size() / 2);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no bytes", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cut off halfway", truncated},
      {"its image data's checksum wrong", with_wrong_adler32(encode_png(text_screen()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decode_png(c.bytes), PngError);
  }
}

// The message is all a user of the picture program sees, so it has to name the file.
void expect_png_error_naming(const std::string& path, const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no PngError for " << path;
  } catch (const PngError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(Png, AFileThatCannotBeReadOrWrittenIsAPngErrorNamingIt) {
  const std::string missing_dir = ::testing::TempDir() + "png_test_no_such_dir/picture.png";
  const std::string not_png = ::testing::TempDir() + "png_test_not_a_png.png";
  // The unnamed stream closes at the end of this statement, so the text is in the file before
  // read_png opens it.
  std::ofstream(not_png) << "plain text, not a picture\n";

  expect_png_error_naming(missing_dir, [&] { read_png(missing_dir); });
  // Silent if nothing is thrown, since the call above already demands the PngError; this one only
  // looks for the system's reason in its message.
  try {
    read_png(missing_dir);
  } catch (const PngError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOENT)), std::string::npos) << "says why: " << e.what();
  }
  expect_png_error_naming(missing_dir, [&] { write_png(Image(1, 1), missing_dir); });
  expect_png_error_naming(not_png, [&] { read_png(not_png); });
  std::filesystem::remove(not_png);
  // A disk that is full: a picture small enough to sit in the stream's buffer fails only as the file closes.
  if (std::filesystem::exists("/dev/full")) expect_png_error_naming("/dev/full", [] { write_png(Image(1, 1), "/dev/full"); });
}

}  // namespace
}  // namespace zepmorl
