// Timings of the local gallery. Not a test: run it through scripts/bench-gallery on a
// Release build.
//
//   pictova_gallery_bench <fixtures folder> [runs]
//
// The fixtures folder holds photo.jpg (6000 × 4000); scripts/bench-gallery makes it.
//  - a thumbnail of that photo with an empty cache, side by side with vipsthumbnail
//    making the same 256-pixel JPEG of quality 80;
//  - listing events of 500, 2,000 and 5,000 photos: the first call (every file
//    registered anew) and a second call, with the JPEG decodes counted during each;
//  - thumbnails of the 500 photos, made and then served from the cache.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.hpp"
#include "media/gallery.hpp"
#include "media/registry.hpp"
#include "media/thumbnails.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/bench.hpp"

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long> jpeg_decodes{0};

}  // namespace

// Every JPEG decode of the program starts here, reading a header alone does not (the
// executable's definition comes before the library's), so the bench can show which
// calls decode nothing.
extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
  using Real = boolean (*)(j_decompress_ptr);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "jpeg_start_decompress"));
  jpeg_decodes.fetch_add(1);
  return real(cinfo);
}

namespace {

constexpr int kGalleryPhotos = 500;
// Events of these sizes are listed; a busy day's event reaches thousands of photos.
constexpr int kListingSizes[] = {500, 2000, 5000};
// The listing target: 5,000 photos on the second call.
constexpr double kListingTargetMs = 100;
constexpr const char* kUser = "bench-user";

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T must(std::expected<T, std::string> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

// A photo-like 640 × 427 JPEG, different for each seed.
std::string gallery_photo(int seed) {
  core::RgbaImage image(640, 427);
  std::uint32_t noise = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28) - 8;
      row[x * 4 + 0] = static_cast<std::uint8_t>(std::clamp(int(x / 3 + seed * 7) % 256 + n, 0, 255));
      row[x * 4 + 1] = static_cast<std::uint8_t>(std::clamp(int(y / 2 + seed * 13) % 256 + n, 0, 255));
      row[x * 4 + 2] = static_cast<std::uint8_t>(std::clamp(int((x + y) / 4) % 256 + n, 0, 255));
      row[x * 4 + 3] = 255;
    }
  }
  return must(core::encode_jpeg(image, 90), "encode");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pictova_gallery_bench <fixtures folder> [runs]\n";
    return 2;
  }
  const fs::path fixtures = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const char* vips_env = std::getenv("VIPSTHUMBNAIL");
  const std::string vipsthumbnail = vips_env ? vips_env : "vipsthumbnail";

  try {
    support::TempDataDir temp;
    auto state = support::signed_in_security_state(temp.data_dir(), kUser);
    const fs::path media = temp.root() / "media";
    nlohmann::json settings = {
        {"_cloudOwnerUserId", kUser},
        {"events",
         {{"large", {{"name", "Large"}, {"settings", {{"eventFolderSettings", {{"folderPath", media.string()}}}}}}},
          {"five-hundred",
           {{"name", "Five Hundred"}, {"settings", {{"eventFolderSettings", {{"folderPath", media.string()}}}}}}}}}};
    for (int n : kListingSizes) {
      settings["events"]["listing-" + std::to_string(n)] = {
          {"name", "Listing " + std::to_string(n)},
          {"settings", {{"eventFolderSettings", {{"folderPath", media.string()}}}}}};
    }
    std::ofstream(temp.data_dir() / "booth_settings.json") << settings.dump();
    media::PrintPathRegistry registry;

    // ---- one large thumbnail, cold cache, against vipsthumbnail ----
    fs::create_directories(media / "Large");
    const fs::path photo = media / "Large" / "photo.jpg";
    fs::copy_file(fixtures / "photo.jpg", photo, fs::copy_options::overwrite_existing);
    const auto listed = must(media::list_event_gallery("large", 0, *state, registry), "list");
    const std::string photo_id = listed.at(0).media_id;
    const fs::path cache = temp.data_dir() / media::kThumbnailFolderName;
    const fs::path out = temp.root() / "reference";
    fs::create_directories(out);

    std::vector<double> ours, theirs, their_startup;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache and is not counted
      fs::remove_all(cache);
      const double t =
          time_ms([&] { must(media::load_local_gallery_thumbnail(*state, registry, photo_id, 256), "thumbnail"); });
      const double u =
          pictova::support::run_program_ms({vipsthumbnail, photo.string(), "--size", "256", "-o", (out / "thumb_%s.jpg[Q=80]").string()});
      const double startup = pictova::support::run_program_ms({vipsthumbnail, "--vips-version"});
      if (r > 0) {
        ours.push_back(t);
        theirs.push_back(u);
        their_startup.push_back(startup);
      }
    }
    const fs::path our_thumb = *fs::directory_iterator(cache);
    const auto our_size = must(core::read_image_size(
                                   [&] {
                                     std::ifstream in(our_thumb, std::ios::binary);
                                     return std::string(std::istreambuf_iterator<char>(in), {});
                                   }(),
                                   core::ImageFormat::Jpeg),
                               "size");

    // ---- an event of 500 photos ----
    const fs::path five_hundred = media / "Five_Hundred";
    fs::create_directories(five_hundred);
    for (int i = 0; i < kGalleryPhotos; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "pictova_%013lld.jpg", 1'704'067'200'000LL + i * 1375LL);
      std::ofstream(five_hundred / name, std::ios::binary) << gallery_photo(i);
    }

    // ---- listing events of growing size (the listing reads no file contents) ----
    struct Listing {
      int photos = 0;
      std::size_t listed = 0;
      double first = 0, second = 0;
      long first_decodes = 0, second_decodes = 0;
    };
    std::vector<Listing> listings;
    const std::string small_photo = gallery_photo(0);
    for (int n : kListingSizes) {
      const std::string event = "listing-" + std::to_string(n);
      const fs::path folder = media / ("Listing_" + std::to_string(n));
      fs::create_directories(folder);
      for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "pictova_%013lld.jpg", 1'704'067'200'000LL + i * 1375LL);
        std::ofstream(folder / name, std::ios::binary) << small_photo;
      }
      Listing listing;
      listing.photos = n;
      std::vector<double> first_calls, second_calls;
      for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache and is not counted
        media::PrintPathRegistry fresh;  // the first call of a run registers every file anew
        long before = jpeg_decodes.load();
        std::vector<media::GalleryItem> items;
        const double first = time_ms([&] { items = must(media::list_event_gallery(event, 0, *state, fresh), "list"); });
        listing.first_decodes += jpeg_decodes.load() - before;
        before = jpeg_decodes.load();
        const double second = time_ms([&] { items = must(media::list_event_gallery(event, 0, *state, fresh), "list"); });
        listing.second_decodes += jpeg_decodes.load() - before;
        listing.listed = items.size();
        if (r > 0) {
          first_calls.push_back(first);
          second_calls.push_back(second);
        }
      }
      listing.first = pictova::support::median(first_calls);
      listing.second = pictova::support::median(second_calls);
      listings.push_back(listing);
    }

    // ---- thumbnails of the 500: made, then cached ----
    fs::remove_all(cache);
    const auto items = must(media::list_event_gallery("five-hundred", 0, *state, registry), "list");
    long before = jpeg_decodes.load();
    const double made = time_ms([&] {
      for (const auto& item : items)
        must(media::load_local_gallery_thumbnail(*state, registry, item.media_id, 256), "thumbnail");
    });
    const long made_decodes = jpeg_decodes.load() - before;
    before = jpeg_decodes.load();
    const double cached = time_ms([&] {
      for (const auto& item : items)
        must(media::load_local_gallery_thumbnail(*state, registry, item.media_id, 256), "thumbnail");
    });
    const long cached_decodes = jpeg_decodes.load() - before;

    const double ratio = pictova::support::median(ours) / pictova::support::median(theirs);
    std::printf("gallery benchmarks: median of %d runs each, interleaved\n", runs);
    std::printf("  thumbnail of a 6000x4000 JPEG, empty cache (%ux%u, quality %d)\n", our_size.width, our_size.height,
                media::kThumbnailJpegQuality);
    std::printf("    ours %8.1f ms   vipsthumbnail %8.1f ms   ratio %.2f (target <= 1.50)  %s\n", pictova::support::median(ours),
                pictova::support::median(theirs), ratio, ratio <= 1.5 ? "met" : "MISSED");
    std::printf("    (vipsthumbnail --vips-version alone, its start-up: %.1f ms)\n", pictova::support::median(their_startup));
    std::printf("  list_local_gallery, limit 0 (every file listed), a fresh registry per run\n");
    const Listing& smallest = listings.front();
    for (const Listing& l : listings) {
      const double growth = l.second / smallest.second;
      const double size_growth = static_cast<double>(l.photos) / smallest.photos;
      std::printf("    %5d photos (%zu listed)  first call %8.2f ms   second call %8.2f ms   x%.1f for x%.0f photos"
                  "   JPEG decodes %ld\n",
                  l.photos, l.listed, l.first, l.second, growth, size_growth, l.first_decodes + l.second_decodes);
    }
    const Listing& largest = listings.back();
    std::printf("    second call of %d photos: %.2f ms (target <= %.0f ms)  %s\n", largest.photos, largest.second,
                kListingTargetMs, largest.second <= kListingTargetMs ? "met" : "MISSED");
    std::printf("  thumbnails of the %d photos, one pass\n", kGalleryPhotos);
    std::printf("    made        %8.1f ms   JPEG decodes %ld\n", made, made_decodes);
    std::printf("    cached      %8.1f ms   JPEG decodes %ld\n", cached, cached_decodes);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
