// Thumbnail of a 4000 x 3000 JPEG into a 200-pixel box: makeThumbnail from memory against
// libvips' own vips_thumbnail of the same file followed by a JPEG save to memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "sync/images.h"

namespace {

constexpr int kBox = 200;

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

std::vector<uint8_t> photoJpeg;
std::string photoPath;

// A photo-like 4000 x 3000 picture: colour gradients with mild noise, saved at quality 75.
bool makePhoto() {
  VipsImage* out = nullptr;
  if (vips_xyz(&out, 4000, 3000, nullptr) != 0) return false;
  ImagePtr xy(out);
  if (vips_linear1(xy.get(), &out, 255.0 / 4000, 0, nullptr) != 0) return false;
  ImagePtr ramps(out);
  if (vips_gaussnoise(&out, 4000, 3000, "sigma", 8.0, "mean", 128.0, nullptr) != 0) return false;
  ImagePtr noise(out);
  VipsImage* bands[] = {ramps.get(), noise.get()};
  if (vips_bandjoin(bands, &out, 2, nullptr) != 0) return false;
  ImagePtr joined(out);
  if (vips_cast_uchar(joined.get(), &out, nullptr) != 0) return false;
  ImagePtr rgb(out);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(rgb.get(), ".jpg", &buffer, &length, nullptr) != 0) return false;
  photoJpeg.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);

  char name[] = "/tmp/bench-thumbnail-XXXXXX.jpg";
  int fd = mkstemps(name, 4);
  if (fd < 0) return false;
  bool written = write(fd, photoJpeg.data(), photoJpeg.size()) ==
                 static_cast<ssize_t>(photoJpeg.size());
  close(fd);
  photoPath = name;
  return written;
}

void BM_MakeThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    ImageData image = makeThumbnail(photoJpeg.data(), photoJpeg.size(), kBox, "image/jpeg");
    if (image.bytes.empty()) state.SkipWithError("makeThumbnail failed");
    benchmark::DoNotOptimize(image.bytes.data());
  }
}

void BM_VipsThumbnailFile(benchmark::State& state) {
  for (auto _ : state) {
    VipsImage* out = nullptr;
    if (vips_thumbnail(photoPath.c_str(), &out, kBox, "height", kBox, nullptr) != 0) {
      state.SkipWithError("vips_thumbnail failed");
      break;
    }
    ImagePtr image(out);
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_image_write_to_buffer(image.get(), ".jpg", &buffer, &length, nullptr) != 0) {
      state.SkipWithError("JPEG save failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    g_free(buffer);
  }
}

BENCHMARK(BM_MakeThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsThumbnailFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // Both sides decode anew on every iteration; the operation cache would let the file side
  // reuse its loader.
  vips_cache_set_max(0);
  if (!makePhoto()) {
    fprintf(stderr, "cannot make the test photo: %s\n", vips_error_buffer());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(photoPath.c_str());
  vips_shutdown();
  return 0;
}
