// A 200-pixel thumbnail of a 6.4 MB JPEG, side by side in one run:
// - the image route: GET /v1/pimage through the real server over TLS, the image read from the
//   stand-in ERP in pieces, scaled and sent;
// - the read of the stored bytes and makeThumbnail, our scaling step, each alone in this process;
// - libvips' own in-process thumbnail of the same bytes (vips_thumbnail_buffer and a JPEG save),
//   the peer both are measured against.
// Each iteration of BM_RouteAgainstLibvips runs the route and libvips once each, alternating, and
// reports their mean times and the ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "bench_support.h"
#include "db/pool.h"
#include "sync/images.h"

using namespace pos;

namespace {

constexpr int kBox = 200;

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

std::vector<uint8_t> photoJpeg;

// A photo-like picture of about 6.4 MB: colour gradients with noise, 5320 x 4000 at quality 92.
bool makePhoto() {
  const int width = 5320, height = 4000;
  VipsImage* out = nullptr;
  if (vips_xyz(&out, width, height, nullptr) != 0) return false;
  ImagePtr xy(out);
  if (vips_linear1(xy.get(), &out, 255.0 / width, 0, nullptr) != 0) return false;
  ImagePtr ramps(out);
  if (vips_gaussnoise(&out, width, height, "sigma", 12.0, "mean", 128.0, nullptr) != 0) return false;
  ImagePtr noise(out);
  VipsImage* bands[] = {ramps.get(), noise.get()};
  if (vips_bandjoin(bands, &out, 2, nullptr) != 0) return false;
  ImagePtr joined(out);
  if (vips_cast_uchar(joined.get(), &out, nullptr) != 0) return false;
  ImagePtr rgb(out);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(rgb.get(), ".jpg", &buffer, &length, "Q", 92, nullptr) != 0) return false;
  photoJpeg.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return true;
}

std::string hexBlob(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text = "X'";
  text.reserve(bytes.size() * 2 + 3);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "'";
}

// libvips' own thumbnail of the bytes in this process, saved as JPEG; false when it fails.
bool vipsThumbnail() {
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(photoJpeg.data(), photoJpeg.size(), &out, kBox, "height", kBox, nullptr) != 0)
    return false;
  ImagePtr image(out);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(image.get(), ".jpg", &buffer, &length, nullptr) != 0) return false;
  benchmark::DoNotOptimize(buffer);
  g_free(buffer);
  return true;
}

// The photo as the stand-in ERP stores an image, under the hash PHOTO.
void storePhoto(const erp::TestErp& erp) {
  erp.exec("INSERT INTO dbo.tBild (cHash, bBild, cQuelle) VALUES ('PHOTO', " + hexBlob(photoJpeg) + ", 'foto.jpg')");
}

void BM_RouteAgainstLibvips(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  storePhoto(erp);
  support::ServerProcess server;
  support::TlsClient client;
  if (!bench::startServerAndConnect(state, erp, server, client)) return;
  const std::string target = "/v1/pimage?path=PHOTO&size=" + std::to_string(kBox);
  double routeMs = 0, vipsMs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    support::HttpReply reply = client.get(target, 60000);
    routeMs += bench::msSince(start);
    if (reply.status != 200 || reply.body.size() < 100) {
      state.SkipWithError("route failed");
      break;
    }
    start = std::chrono::steady_clock::now();
    if (!vipsThumbnail()) {
      state.SkipWithError("vips_thumbnail_buffer failed");
      break;
    }
    vipsMs += bench::msSince(start);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["jpeg_MB"] = static_cast<double>(photoJpeg.size()) / 1e6;
  state.counters["route_ms"] = routeMs / n;
  state.counters["libvips_ms"] = vipsMs / n;
  state.counters["route/libvips"] = vipsMs > 0 ? routeMs / vipsMs : 0;
}

// The read of the stored bytes alone, in this process: the stand-in's SQLGetData pieces and the
// database layer, without scaling or the wire.
void BM_ReadStoredImage(benchmark::State& state) {
  erp::TestErp erp = erp::createTestErp();
  storePhoto(erp);
  erp.applyEnv();
  DbPool pool;
  if (pool.connect() != 0) {
    state.SkipWithError("no database connection");
    return;
  }
  for (auto _ : state) {
    ImageData image = loadImageByHash(pool, "PHOTO", "0");
    if (image.bytes.size() != photoJpeg.size()) state.SkipWithError("wrong bytes");
    benchmark::DoNotOptimize(image.bytes.data());
  }
  pool.shutdown();
}

void BM_MakeThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    ImageData image = makeThumbnail(photoJpeg.data(), photoJpeg.size(), kBox, "image/jpeg");
    if (image.bytes.empty()) state.SkipWithError("makeThumbnail failed");
    benchmark::DoNotOptimize(image.bytes.data());
  }
}

void BM_LibvipsThumbnailBuffer(benchmark::State& state) {
  for (auto _ : state) {
    if (!vipsThumbnail()) state.SkipWithError("vips_thumbnail_buffer failed");
  }
}

BENCHMARK(BM_RouteAgainstLibvips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_ReadStoredImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MakeThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibvipsThumbnailBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // Every run decodes anew, as the server does (it keeps no operation cache either).
  vips_cache_set_max(0);
  if (!makePhoto()) {
    fprintf(stderr, "cannot make the test photo: %s\n", vips_error_buffer());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vips_shutdown();
  return 0;
}
