/*
 * Writes and reads GIFs in memory through giflib, whose callbacks append to or copy from a byte
 * vector. Encoding gathers the colours of all frames into one global table, reserves the entry
 * after them as transparent, and writes the header, the loop extension and then each frame over
 * the one before. Decoding loads the whole file, paints the frames onto one lasting picture and
 * hands that picture to the callback after each. Failures on both sides are thrown as GifError.
 */
#include "pictures/gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace zepmorl::pictures {

namespace {

// giflib gives null for a code it has no text for; the number is shown then.
std::string error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "error " + std::to_string(code);
}

// giflib takes a count other than size as a failed write, so the full size is returned.
int write_to_vector(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

struct Reader {
  const std::vector<std::uint8_t>* data;
  std::size_t at = 0;
};

// Near the end this returns fewer bytes than asked for, which giflib reports as a read error. The
// position never passes the end, so the subtraction cannot wrap.
int read_from_vector(GifFileType* gif, GifByteType* into, int size) {
  auto* reader = static_cast<Reader*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(size), reader->data->size() - reader->at);
  std::memcpy(into, reader->data->data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

struct MapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Owns the giflib handle while a GIF is being written. The destructor closes it when an exception
// cuts the work short and ignores errors; close() is the ending that reports them. The output
// vector must outlive it.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) {
    int error = 0;
    gif_ = EGifOpen(&out, write_to_vector, &error);
    if (!gif_) throw GifError("cannot start a GIF: " + error_text(error));
  }
  ~Encoder() {
    if (gif_) EGifCloseFile(gif_, nullptr);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  GifFileType* get() const { return gif_; }
  void check(int result, const char* what) const {
    if (result != GIF_OK) throw GifError(std::string(what) + ": " + error_text(gif_->Error));
  }
  void close() {
    int error = 0;
    // Cleared before closing, so the destructor does not close the handle again if this throws.
    GifFileType* gif = gif_;
    gif_ = nullptr;
    if (EGifCloseFile(gif, &error) != GIF_OK) throw GifError("cannot finish the GIF: " + error_text(error));
  }

 private:
  GifFileType* gif_ = nullptr;
};

}  // namespace

std::vector<std::uint8_t> encode_gif(int width, int height, const std::vector<GifFrame>& frames) {
  // The first frame has nothing beneath it, so it may not leave any pixel unchanged.
  if (frames.empty() || frames.front().rect != PixelRect{0, 0, width, height} ||
      std::find(frames.front().pixels.begin(), frames.front().pixels.end(), unchanged_pixel) != frames.front().pixels.end())
    throw GifError("the first frame must cover the whole picture");

  // One table for all frames, in order of first use; the last entry stands for unchanged pixels.
  std::map<Pixel, std::uint8_t> index_of;
  std::vector<GifColorType> table;
  for (const GifFrame& frame : frames)
    for (Pixel p : frame.pixels)
      if (p != unchanged_pixel && !index_of.contains(p)) {
        // A GIF table holds 256 entries, and one of them is kept for transparency.
        if (table.size() == 255)
          throw GifError("the animation has more than 255 colours, more than one GIF colour table holds");
        index_of.emplace(p, static_cast<std::uint8_t>(table.size()));
        table.push_back({static_cast<GifByteType>(p >> 16), static_cast<GifByteType>(p >> 8), static_cast<GifByteType>(p)});
      }
  const int transparent = static_cast<int>(table.size());
  // GIF tables have a power of two as their size, and giflib refuses others. Five colours put
  // transparent at 5, need 6 entries and get 8; 255 colours fill all 256.
  int table_size = 2;
  while (table_size < transparent + 1) table_size *= 2;
  table.resize(static_cast<std::size_t>(table_size));
  const std::unique_ptr<ColorMapObject, MapDeleter> map(GifMakeMapObject(table_size, table.data()));
  if (!map) throw GifError("cannot make the GIF colour table");

  std::vector<std::uint8_t> out;
  Encoder gif(out);
  // The loop and timing extensions belong to GIF89a, and the version goes out with the screen
  // descriptor, so it is set first.
  EGifSetGifVersion(gif.get(), true);
  gif.check(EGifPutScreenDesc(gif.get(), width, height, map->BitsPerPixel, 0, map.get()), "screen descriptor");
  // Loop forever.
  gif.check(EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE), "loop extension");
  gif.check(EGifPutExtensionBlock(gif.get(), 11, "NETSCAPE2.0"), "loop extension");
  // Sub-block number 1, then the repeat count with its low byte first; zero means endless.
  const GifByteType loop[3] = {1, 0, 0};
  gif.check(EGifPutExtensionBlock(gif.get(), 3, loop), "loop extension");
  gif.check(EGifPutExtensionTrailer(gif.get()), "loop extension");

  std::vector<GifPixelType> line;
  for (const GifFrame& frame : frames) {
    const PixelRect& r = frame.rect;
    // Checked before the pixel loop below, which indexes frame.pixels by the rectangle's size.
    if (r.empty() || r.x < 0 || r.y < 0 || r.x + r.width > width || r.y + r.height > height ||
        frame.pixels.size() != static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height))
      throw GifError("a frame's rectangle lies outside the picture or does not match its pixels");
    if (frame.delay_cs < 0 || frame.delay_cs > 0xFFFF) throw GifError("a frame's delay does not fit a GIF");
    GraphicsControlBlock control{};
    // The picture stays in place after each frame, which is what lets transparent pixels show the
    // earlier one.
    control.DisposalMode = DISPOSE_DO_NOT;
    control.DelayTime = frame.delay_cs;
    control.TransparentColor = transparent;
    GifByteType extension[4];
    const std::size_t extension_size = EGifGCBToExtension(&control, extension);
    gif.check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extension_size), extension),
              "frame timing");
    // No local table, so the frame uses the global one; rows go out in order, since decode_gif
    // rejects interlacing.
    gif.check(EGifPutImageDesc(gif.get(), r.x, r.y, r.width, r.height, false, nullptr), "frame descriptor");
    line.resize(static_cast<std::size_t>(r.width));
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        const Pixel p = frame.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) + static_cast<std::size_t>(x)];
        // The lookup cannot miss: the first pass entered every colour of every frame.
        line[static_cast<std::size_t>(x)] = p == unchanged_pixel ? static_cast<GifPixelType>(transparent) : index_of.at(p);
      }
      gif.check(EGifPutLine(gif.get(), line.data(), r.width), "frame pixels");
    }
  }
  // Closing writes the trailer, so out is complete only after this.
  gif.close();
  return out;
}

GifInfo decode_gif(const std::vector<std::uint8_t>& data,
                   const std::function<void(const Image& picture, PixelRect rect, int delay_cs)>& frame) {
  Reader reader{&data};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read_from_vector, &error);
  if (!gif) throw GifError("not a GIF: " + error_text(error));
  // Closes the file on every way out, also when the callback throws.
  const std::unique_ptr<GifFileType, void (*)(GifFileType*)> owned(gif, [](GifFileType* g) { DGifCloseFile(g, nullptr); });
  if (DGifSlurp(gif) != GIF_OK) throw GifError("cannot read the GIF: " + error_text(gif->Error));

  GifInfo info{gif->SWidth, gif->SHeight, gif->ImageCount, gif->SColorMap ? gif->SColorMap->ColorCount : 0, false};
  Image picture(gif->SWidth, gif->SHeight);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    // giflib keeps the application name and its data as neighbouring blocks, so they are examined
    // in pairs.
    for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& block = image.ExtensionBlocks[e];
      const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
      if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
          std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3 && next.Bytes[0] == 1)
        info.loops_forever = next.Bytes[1] == 0 && next.Bytes[2] == 0;
    }
    GraphicsControlBlock control{};
    // A frame without a control block leaves this as it is; a plain zero would make colour 0
    // transparent.
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &control);
    const GifImageDesc& d = image.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth || d.Top + d.Height > gif->SHeight)
      throw GifError("frame " + std::to_string(i) + " has no colours or lies outside the picture");
    if (d.Interlace) throw GifError("frame " + std::to_string(i) + " is interlaced");
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.Width) + static_cast<std::size_t>(x)];
        // Skipping leaves the pixel painted by an earlier frame, as the picture is not cleared in
        // between.
        if (index == control.TransparentColor) continue;
        if (index >= map->ColorCount) throw GifError("frame " + std::to_string(i) + " uses a colour its table lacks");
        const GifColorType c = map->Colors[index];
        picture.at(d.Left + x, d.Top + y) = (Pixel{c.Red} << 16) | (Pixel{c.Green} << 8) | c.Blue;
      }
    frame(picture, {d.Left, d.Top, d.Width, d.Height}, control.DelayTime);
    // Disposal affects only what later frames are painted on, so this frame has already been
    // handed over when it is refused.
    if (control.DisposalMode == DISPOSE_BACKGROUND || control.DisposalMode == DISPOSE_PREVIOUS)
      throw GifError("frame " + std::to_string(i) + " asks for a disposal this reader does not do");
  }
  return info;
}

}  // namespace zepmorl::pictures
