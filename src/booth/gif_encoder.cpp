#include "booth/gif_encoder.hpp"

#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/image.hpp"

namespace pictova::booth {

namespace {

constexpr std::uint32_t kMaxGifSide = 65535;
// Decoded frames in flight at once, in pixels (about 5 bytes each while quantising):
// enough for every core on camera-sized frames, bounded for huge ones.
constexpr std::uint64_t kPixelsInFlight = 48'000'000;

// ---------------------------------------------------------------------------------------
// NeuQuant neural-net colour quantisation (Anthony Dekker, 1994), integer arithmetic as
// published. Works on RGBA pixels (stride 4; alpha is not looked at). The neurons are
// kept as separate arrays so that the contest over all of them vectorises.

class NeuQuant {
 public:
  NeuQuant(int colours, int sample_factor)
      : netsize_(static_cast<std::size_t>(colours)), samplefac_(sample_factor), blue_(netsize_), green_(netsize_),
        red_(netsize_), bias_(netsize_, 0), freq_(netsize_, kIntBias / colours), dist_(netsize_),
        biasdist_(netsize_), radpower_(std::max<std::size_t>(netsize_ >> 3, 1), 0) {
    for (std::size_t i = 0; i < netsize_; ++i) {
      const int v = static_cast<int>((i << (kNetBiasShift + 8)) / netsize_);
      blue_[i] = green_[i] = red_[i] = v;
    }
  }

  void learn(const std::uint8_t* rgba, std::size_t pixels) {
    if (pixels == 0) return;
    int samplefac = samplefac_;
    if (pixels < kMinPicturePixels) samplefac = 1;
    const int alphadec = 30 + ((samplefac - 1) / 3);
    const std::size_t samplepixels = pixels / static_cast<std::size_t>(samplefac);
    std::size_t delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = static_cast<int>(netsize_ >> 3) * kRadiusBias;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    set_radpower(rad, alpha);

    // Sampling steps through the picture by a prime that does not divide its length.
    std::size_t step = kPrimes[3];
    for (std::size_t p : {kPrimes[0], kPrimes[1], kPrimes[2]}) {
      if (pixels % p != 0) {
        step = p;
        break;
      }
    }
    std::size_t pos = 0;
    for (std::size_t i = 0; i < samplepixels;) {
      const std::uint8_t* px = rgba + pos * 4;
      const int b = px[2] << kNetBiasShift;
      const int g = px[1] << kNetBiasShift;
      const int r = px[0] << kNetBiasShift;
      const std::size_t j = contest(b, g, r);
      alter_single(alpha, j, b, g, r);
      if (rad != 0) alter_neighbours(rad, j, b, g, r);
      pos = (pos + step) % pixels;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
      }
    }
  }

  // The learned colours, unbiased, as the palette (red, green, blue).
  std::vector<std::array<std::uint8_t, 3>> palette() const {
    const auto unbias = [](int v) {
      return static_cast<std::uint8_t>(std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255));
    };
    std::vector<std::array<std::uint8_t, 3>> out(netsize_);
    for (std::size_t i = 0; i < netsize_; ++i) out[i] = {unbias(red_[i]), unbias(green_[i]), unbias(blue_[i])};
    return out;
  }

 private:
  static constexpr std::size_t kCycles = 100;
  static constexpr std::array<std::size_t, 4> kPrimes = {499, 487, 491, 503};
  static constexpr std::size_t kMinPicturePixels = 503;  // 3 × 503 bytes of RGB
  static constexpr int kNetBiasShift = 4;
  static constexpr int kIntBiasShift = 16;
  static constexpr int kIntBias = 1 << kIntBiasShift;
  static constexpr int kGammaShift = 10;
  static constexpr int kBetaShift = 10;
  static constexpr int kBeta = kIntBias >> kBetaShift;
  static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int kRadiusBiasShift = 6;
  static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int kRadiusDec = 30;
  static constexpr int kAlphaBiasShift = 10;
  static constexpr int kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int kRadBiasShift = 8;
  static constexpr int kRadBias = 1 << kRadBiasShift;
  static constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);

  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower_[static_cast<std::size_t>(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // Finds the closest neuron, updates the frequencies and biases, and returns the best
  // neuron once bias is taken into account. Ties go to the lowest index.
  std::size_t contest(int b, int g, int r) {
    int bestd = 0;
    int bestbiasd = 0;
    distances(netsize_, blue_.data(), green_.data(), red_.data(), b, g, r, bias_.data(), freq_.data(), dist_.data(),
              biasdist_.data(), bestd, bestbiasd);
    std::size_t bestpos = 0;
    while (dist_[bestpos] != bestd) ++bestpos;
    std::size_t bestbiaspos = 0;
    while (biasdist_[bestbiaspos] != bestbiasd) ++bestbiaspos;
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  // The contest's pass over every neuron. Separate arrays that the compiler knows do not
  // overlap (restrict parameters), and plain ternaries, let it vectorise the loop.
  static void distances(std::size_t n, const int* __restrict nb, const int* __restrict ng, const int* __restrict nr,
                        int b, int g, int r, int* __restrict bias, int* __restrict freq, int* __restrict dist,
                        int* __restrict biasdist, int& bestd_out, int& bestbiasd_out) {
    int bestd = std::numeric_limits<int>::max();
    int bestbiasd = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < n; ++i) {
      const int db = nb[i] - b;
      const int dg = ng[i] - g;
      const int dr = nr[i] - r;
      const int d = (db < 0 ? -db : db) + (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr);
      const int bd = d - (bias[i] >> (kIntBiasShift - kNetBiasShift));
      dist[i] = d;
      biasdist[i] = bd;
      bestd = bestd < d ? bestd : d;
      bestbiasd = bestbiasd < bd ? bestbiasd : bd;
      const int betafreq = freq[i] >> kBetaShift;
      freq[i] -= betafreq;
      bias[i] += betafreq << kGammaShift;
    }
    bestd_out = bestd;
    bestbiasd_out = bestbiasd;
  }

  void alter_single(int alpha, std::size_t i, int b, int g, int r) {
    blue_[i] -= (alpha * (blue_[i] - b)) / kInitAlpha;
    green_[i] -= (alpha * (green_[i] - g)) / kInitAlpha;
    red_[i] -= (alpha * (red_[i] - r)) / kInitAlpha;
  }

  void alter_neighbours(int rad, std::size_t centre, int b, int g, int r) {
    const long i = static_cast<long>(centre);
    const long lo = std::max(i - rad, -1L);
    const long hi = std::min(i + rad, static_cast<long>(netsize_));
    long j = i + 1;
    long k = i - 1;
    std::size_t q = 0;
    const auto move = [&](std::size_t at, int a) {
      blue_[at] -= (a * (blue_[at] - b)) / kAlphaRadBias;
      green_[at] -= (a * (green_[at] - g)) / kAlphaRadBias;
      red_[at] -= (a * (red_[at] - r)) / kAlphaRadBias;
    };
    while (j < hi || k > lo) {
      const int a = radpower_[++q];
      if (j < hi) move(static_cast<std::size_t>(j++), a);
      if (k > lo) move(static_cast<std::size_t>(k--), a);
    }
  }

  std::size_t netsize_;
  int samplefac_;
  // Each neuron's colour, biased by kNetBiasShift while learning.
  std::vector<int> blue_;
  std::vector<int> green_;
  std::vector<int> red_;
  std::vector<int> bias_;
  std::vector<int> freq_;
  std::vector<int> dist_;
  std::vector<int> biasdist_;
  std::vector<int> radpower_;
};

// The nearest palette entry by L1 distance, NeuQuant's own measure. Colours fall in
// 8×8×8 cells; a cell's candidates (the entries that can be nearest to some colour in
// it) are found when the cell is first used, so a pixel compares a handful of entries
// instead of the whole palette.
class NearestColour {
 public:
  explicit NearestColour(const std::vector<std::array<std::uint8_t, 3>>& palette)
      : palette_(palette), start_(kCells), count_(kCells, 0) {}

  std::uint8_t find(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::size_t cell = std::size_t{r} >> 3 << 10 | std::size_t{g} >> 3 << 5 | std::size_t{b} >> 3;
    if (count_[cell] == 0) build(cell);
    const std::uint8_t* k = candidates_.data() + start_[cell];
    int best = std::numeric_limits<int>::max();
    std::uint8_t index = 0;
    for (std::uint16_t n = count_[cell]; n > 0; --n, ++k) {
      const auto& p = palette_[*k];
      const int d = std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b);
      if (d < best) {
        best = d;
        index = *k;
      }
    }
    return index;
  }

 private:
  static constexpr std::size_t kCells = 32 * 32 * 32;

  // An entry whose nearest possible distance to the cell exceeds the smallest farthest
  // distance of any entry can never win there.
  void build(std::size_t cell) {
    const int lo[3] = {static_cast<int>(cell >> 10) << 3, static_cast<int>((cell >> 5) & 31) << 3,
                       static_cast<int>(cell & 31) << 3};
    std::vector<int> nearest(palette_.size());
    int bound = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < palette_.size(); ++i) {
      int dmin = 0;
      int dmax = 0;
      for (int c = 0; c < 3; ++c) {
        const int v = palette_[i][static_cast<std::size_t>(c)];
        const int hi = lo[c] + 7;
        dmin += v < lo[c] ? lo[c] - v : (v > hi ? v - hi : 0);
        dmax += std::max(v - lo[c], hi - v);
      }
      nearest[i] = dmin;
      bound = std::min(bound, dmax);
    }
    start_[cell] = static_cast<std::uint32_t>(candidates_.size());
    for (std::size_t i = 0; i < palette_.size(); ++i) {
      if (nearest[i] <= bound) candidates_.push_back(static_cast<std::uint8_t>(i));
    }
    count_[cell] = static_cast<std::uint16_t>(candidates_.size() - start_[cell]);
  }

  const std::vector<std::array<std::uint8_t, 3>>& palette_;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint16_t> count_;  // 0: not built yet (a built cell has at least one)
  std::vector<std::uint8_t> candidates_;
};

// ---------------------------------------------------------------------------------------
// One frame as palette indices.

struct IndexedFrame {
  std::vector<std::uint8_t> indices;
  std::vector<std::array<std::uint8_t, 3>> palette;  // opaque colours; the transparent entry follows them
  int transparent = NO_TRANSPARENT_COLOR;
};

std::uint32_t rgb_key(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// Up to 256 distinct opaque colours, found in one pass that also writes the indices;
// gives up as soon as there are more.
bool exact_palette(const core::RgbaImage& image, IndexedFrame& out) {
  constexpr std::size_t kSlots = 1024;  // open addressing, never more than a quarter full
  std::array<std::uint32_t, kSlots> keys;
  std::array<std::uint8_t, kSlots> values{};
  keys.fill(0xFFFFFFFFu);
  const std::size_t pixels = std::size_t{image.width()} * image.height();
  const std::uint8_t* p = image.data();
  bool any_transparent = false;
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    if (p[3] == 0) {
      any_transparent = true;
      continue;  // patched once the palette is complete
    }
    const std::uint32_t key = rgb_key(p);
    std::size_t slot = (key * 2654435761u) >> 22;
    while (keys[slot] != key && keys[slot] != 0xFFFFFFFFu) slot = (slot + 1) & (kSlots - 1);
    if (keys[slot] == 0xFFFFFFFFu) {
      if (out.palette.size() == 256) return false;
      keys[slot] = key;
      values[slot] = static_cast<std::uint8_t>(out.palette.size());
      out.palette.push_back({p[0], p[1], p[2]});
    }
    out.indices[i] = values[slot];
  }
  if (any_transparent) {
    if (out.palette.size() == 256) return false;  // no room left for the transparent entry
    out.transparent = static_cast<int>(out.palette.size());
    p = image.data();
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
      if (p[3] == 0) out.indices[i] = static_cast<std::uint8_t>(out.transparent);
    }
  }
  return true;
}

void quantised_palette(const core::RgbaImage& image, IndexedFrame& out) {
  const std::size_t pixels = std::size_t{image.width()} * image.height();
  const std::uint8_t* data = image.data();
  std::size_t transparent_count = 0;
  for (std::size_t i = 0; i < pixels; ++i) transparent_count += data[i * 4 + 3] == 0;

  // Learn from the opaque pixels only, and keep the last entry for transparency, so that
  // no visible pixel can land on the transparent index.
  const int colours = transparent_count > 0 ? 255 : 256;
  NeuQuant nq(colours, kGifQuantizationSpeed);
  if (transparent_count == 0) {
    nq.learn(data, pixels);
  } else {
    std::vector<std::uint8_t> opaque((pixels - transparent_count) * 4);
    std::uint8_t* o = opaque.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      if (data[i * 4 + 3] != 0) {
        std::memcpy(o, data + i * 4, 4);
        o += 4;
      }
    }
    nq.learn(opaque.data(), pixels - transparent_count);
  }
  out.palette = nq.palette();
  if (transparent_count > 0) out.transparent = colours;

  NearestColour nearest(out.palette);
  const std::uint8_t* p = data;
  for (std::size_t i = 0; i < pixels; ++i, p += 4)
    out.indices[i] = p[3] == 0 ? static_cast<std::uint8_t>(out.transparent) : nearest.find(p[0], p[1], p[2]);
}

// Alpha above 0 counts as opaque; the frame gets exact colours when it has few enough,
// NeuQuant's otherwise.
IndexedFrame index_frame(core::RgbaImage& image) {
  const std::size_t pixels = std::size_t{image.width()} * image.height();
  std::uint8_t* p = image.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    if (p[i * 4 + 3] != 0) p[i * 4 + 3] = 255;
  }
  IndexedFrame out;
  out.indices.resize(pixels);
  if (exact_palette(image, out)) return out;
  out.palette.clear();
  out.transparent = NO_TRANSPARENT_COLOR;
  quantised_palette(image, out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing with giflib.

struct MemorySink {
  std::string bytes;
};

int write_to_memory(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<MemorySink*>(gif->UserData)->bytes.append(reinterpret_cast<const char*>(data),
                                                         static_cast<std::size_t>(length));
  return length;
}

// Buffered writer over the output file; remembers the first system error.
struct FileSink {
  int fd = -1;
  std::string buffer;
  int error = 0;
  bool discard = false;

  void append(const char* data, std::size_t length) {
    if (discard || error != 0) return;
    buffer.append(data, length);
    if (buffer.size() >= (1u << 20)) flush();
  }
  bool flush() {
    if (error == 0) error = core::write_all(fd, buffer);
    buffer.clear();
    return error == 0;
  }
};

int write_to_file(GifFileType* gif, const GifByteType* data, int length) {
  auto* sink = static_cast<FileSink*>(gif->UserData);
  sink->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return sink->error == 0 ? length : 0;
}

std::string gif_error(int code) { return GifErrorString(code); }

struct EncodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string block;  // graphic control extension, image descriptor, local colour table, image data
};

// giflib writes a frame into a throw-away stream of its own; the bytes after its header
// are the frame's block, ready to be placed in the real file in order.
std::expected<std::string, std::string> frame_block(const IndexedFrame& frame, std::uint32_t width,
                                                    std::uint32_t height, int delay) {
  // A colour table holds a power of two entries, at least two.
  int size = 2;
  const int entries = static_cast<int>(frame.palette.size()) + (frame.transparent >= 0 ? 1 : 0);
  while (size < entries) size <<= 1;
  std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < frame.palette.size(); ++i)
    colours[i] = GifColorType{frame.palette[i][0], frame.palette[i][1], frame.palette[i][2]};

  MemorySink sink;
  int error = 0;
  GifFileType* gif = EGifOpen(&sink, write_to_memory, &error);
  if (gif == nullptr) return std::unexpected(gif_error(error));
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  auto fail = [&]() -> std::expected<std::string, std::string> {
    const std::string text = gif_error(gif->Error);
    GifFreeMapObject(map);
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
    return std::unexpected(text);
  };
  if (map == nullptr) {
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
    return std::unexpected(std::string("Failed to allocate a colour table"));
  }
  EGifSetGifVersion(gif, true);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  if (EGifPutScreenDesc(gif, w, h, 8, 0, nullptr) == GIF_ERROR) return fail();
  const std::size_t start = sink.bytes.size();

  GraphicsControlBlock gcb{};
  // Each frame is a whole picture: clear it before the next, so that a smaller or
  // partly transparent frame never shows the previous one through.
  gcb.DisposalMode = DISPOSE_BACKGROUND;
  gcb.UserInputFlag = false;
  gcb.DelayTime = delay;
  gcb.TransparentColor = frame.transparent;
  GifByteType extension[4];
  const std::size_t extension_length = EGifGCBToExtension(&gcb, extension);
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extension_length), extension) == GIF_ERROR)
    return fail();
  if (EGifPutImageDesc(gif, 0, 0, w, h, false, map) == GIF_ERROR) return fail();
  std::vector<GifPixelType> line(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    // giflib may mask the line in place, so it gets a copy.
    std::memcpy(line.data(), frame.indices.data() + std::size_t{y} * width, width);
    if (EGifPutLine(gif, line.data(), w) == GIF_ERROR) return fail();
  }
  const std::size_t end = sink.bytes.size();
  GifFreeMapObject(map);
  int ignored = 0;
  EGifCloseFile(gif, &ignored);  // its trailer lands after `end` and is dropped
  return sink.bytes.substr(start, end - start);
}

std::expected<EncodedFrame, std::string> encode_frame(std::string bytes, int delay) {
  auto image = core::decode_image(bytes);
  if (!image) return std::unexpected(image.error());
  bytes = std::string();
  if (image->width() > kMaxGifSide || image->height() > kMaxGifSide)
    return std::unexpected(std::string("The Image's dimensions are either too small or too large"));
  EncodedFrame out;
  out.width = image->width();
  out.height = image->height();
  const IndexedFrame indexed = index_frame(*image);
  image = core::RgbaImage();  // the pixels are not needed past this point
  auto block = frame_block(indexed, out.width, out.height, delay);
  if (!block) return std::unexpected(block.error());
  out.block = std::move(*block);
  return out;
}

// ---------------------------------------------------------------------------------------
// Frames run side by side; the writer takes their results in order.

class FrameWork {
 public:
  FrameWork(std::span<const std::string> frames, int delay)
      : frames_(frames), delay_(delay), results_(frames.size()), stop_at_(frames.size()) {}

  // Encodes the next unclaimed frame; false when there is none left to start.
  bool run_one() {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= stop_at_) return false;
      index = next_++;
    }
    std::uint64_t cost = 0;
    std::expected<EncodedFrame, std::string> result = std::unexpected(std::string());
    try {
      auto bytes = core::base64_decode(frames_[index], core::DataUrlPrefix::Drop);
      if (!bytes) {
        result = std::unexpected(bytes.error());
      } else {
        cost = admit(*bytes);
        result = encode_frame(std::move(*bytes), delay_);
      }
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    {
      std::lock_guard lock(mutex_);
      in_flight_ -= cost;
      if (!result) stop_at_ = std::min(stop_at_, index);
      results_[index] = std::move(result);
    }
    changed_.notify_all();
    return true;
  }

  void work() {
    while (run_one()) {
    }
  }

  // The result of frame `index`; the calling thread helps with unclaimed frames meanwhile.
  std::expected<EncodedFrame, std::string> take(std::size_t index) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (results_[index]) break;
        if (next_ >= stop_at_) {
          changed_.wait(lock, [&] { return results_[index].has_value(); });
          break;
        }
      }
      run_one();
    }
    std::lock_guard lock(mutex_);
    auto out = std::move(*results_[index]);
    results_[index].reset();
    return out;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_at_ = 0;
  }

 private:
  // Bounds the memory of decoded frames: waits until the frame's pixels fit beside the
  // others in flight (a frame always runs when nothing else does).
  std::uint64_t admit(std::string_view bytes) {
    const auto format = core::sniff_image_format(bytes);
    if (!format) return 0;
    const auto size = core::read_image_size(bytes, *format);
    if (!size) return 0;
    const std::uint64_t cost = std::uint64_t{size->width} * size->height;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + cost <= kPixelsInFlight; });
    in_flight_ += cost;
    return cost;
  }

  std::span<const std::string> frames_;
  int delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::expected<EncodedFrame, std::string>>> results_;
  std::size_t next_ = 0;
  std::size_t stop_at_;
  std::uint64_t in_flight_ = 0;
};

class GifWriter {
 public:
  explicit GifWriter(int fd) { sink_.fd = fd; }
  ~GifWriter() {
    if (gif_ != nullptr) {
      sink_.discard = true;  // an unfinished file gets no trailer
      int ignored = 0;
      EGifCloseFile(gif_, &ignored);
    }
  }

  std::expected<void, std::string> start(std::uint32_t width, std::uint32_t height) {
    int error = 0;
    gif_ = EGifOpen(&sink_, write_to_file, &error);
    if (gif_ == nullptr) return std::unexpected(gif_error(error));
    EGifSetGifVersion(gif_, true);
    if (EGifPutScreenDesc(gif_, static_cast<int>(width), static_cast<int>(height), 8, 0, nullptr) == GIF_ERROR)
      return failure();
    // NETSCAPE2.0 application extension: loop forever.
    static const GifByteType kApplication[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType kLoopForever[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof kApplication, kApplication) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof kLoopForever, kLoopForever) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif_) == GIF_ERROR)
      return failure();
    return {};
  }

  std::expected<void, std::string> add(const std::string& block) {
    sink_.append(block.data(), block.size());
    if (sink_.error != 0) return std::unexpected(core::errno_text(sink_.error));
    return {};
  }

  std::expected<void, std::string> finish() {
    int error = 0;
    const int rc = EGifCloseFile(gif_, &error);
    gif_ = nullptr;
    if (sink_.error != 0) return std::unexpected(core::errno_text(sink_.error));
    if (rc == GIF_ERROR) return std::unexpected(gif_error(error));
    return flush();
  }

  std::expected<void, std::string> flush() {
    if (!sink_.flush()) return std::unexpected(core::errno_text(sink_.error));
    return {};
  }

 private:
  std::expected<void, std::string> failure() {
    if (sink_.error != 0) return std::unexpected(core::errno_text(sink_.error));
    return std::unexpected(gif_error(gif_->Error));
  }

  FileSink sink_;
  GifFileType* gif_ = nullptr;
};

std::expected<GifStats, std::string> encode_into(int fd, std::span<const std::string> frames,
                                                 std::uint32_t frame_duration_ms) {
  if (frames.empty()) return std::unexpected(std::string("Cannot encode a GIF without frames"));
  const int delay = static_cast<int>(std::min<std::uint32_t>(frame_duration_ms / 10, 65535));

  FrameWork work(frames, delay);
  std::vector<std::jthread> helpers;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::min(cores, frames.size()) - 1;  // the calling thread works too
  try {
    for (std::size_t i = 0; i < wanted; ++i) helpers.emplace_back([&work] { work.work(); });
  } catch (const std::system_error&) {
    // Fewer threads only means slower: the calling thread encodes whatever is left.
  }

  GifWriter writer(fd);
  GifStats stats;
  stats.frame_count = frames.size();
  stats.frame_duration_ms = frame_duration_ms;
  stats.quantization_speed = kGifQuantizationSpeed;
  std::expected<void, std::string> outcome;
  for (std::size_t i = 0; i < frames.size() && outcome; ++i) {
    auto frame = work.take(i);
    if (!frame) {
      outcome = std::unexpected(frame.error());
      break;
    }
    if (i == 0) {
      stats.width = frame->width;
      stats.height = frame->height;
      outcome = writer.start(frame->width, frame->height);
      if (!outcome) break;
    }
    outcome = writer.add(frame->block);
  }
  if (!outcome) {
    work.stop();
    helpers.clear();  // joins
    (void)writer.flush();  // the frames before the failure stay in the file
    return std::unexpected(outcome.error());
  }
  helpers.clear();
  if (auto done = writer.finish(); !done) return std::unexpected(done.error());
  return stats;
}

}  // namespace

std::expected<GifStats, std::string> encode_animated_gif(int fd, std::span<const std::string> frames,
                                                         std::uint32_t frame_duration_ms) {
  std::expected<GifStats, std::string> result = std::unexpected(std::string());
  try {
    result = encode_into(fd, frames, frame_duration_ms);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (fd >= 0 && ::close(fd) != 0 && result) return std::unexpected(core::errno_text(errno));
  return result;
}

}  // namespace pictova::booth
