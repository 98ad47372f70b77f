// Animated GIF encoding of the frames that the GIF mode captures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pictova::booth {

// NeuQuant's sampling factor, 1 (slowest, best) to 30 (fastest).
inline constexpr std::int32_t kGifQuantizationSpeed = 10;

// The figures of one encoding: the number of input frames, the first frame's size,
// the requested delay and the quantisation speed used.
struct GifStats {
  std::uint64_t frame_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_duration_ms = 0;
  std::int32_t quantization_speed = kGifQuantizationSpeed;
  bool operator==(const GifStats&) const = default;
};

// Decodes every frame text (a data URL or bare base64 of any image the image layer
// reads), and writes one GIF that loops forever into `fd`, each frame at the top-left
// corner at its own size with its own colour table and a delay of
// frame_duration_ms / 10 hundredths (at most 65535).
//
// `fd` is owned: it is closed before this returns, on success and on failure alike.
// Frames are decoded and quantised side by side on the cores but written in order; the
// first frame that fails ends the encoding and leaves the frames before it in the file
// (without the trailer).
std::expected<GifStats, std::string> encode_animated_gif(int fd, std::span<const std::string> frames,
                                                         std::uint32_t frame_duration_ms);

}  // namespace pictova::booth
