/*
 * Builds test pictures, reads them back and watches side effects, so that the image tests need no
 * files. Pictures are generated as a chain of libvips operations and encoded in memory, and
 * decoding reports format and size as libvips sees them. Every image is held by an owning pointer
 * that drops its reference, because the leak count covers all live images in the process,
 * including any left by these helpers. Capturing swaps file descriptor 2 for a temporary file
 * until it is finished.
 */
#include "image_samples.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <vips/vips.h>

namespace samples {

namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

ImagePtr take(VipsImage* image) { return ImagePtr(image); }

// Returning null tells libvips to go on to the next object.
void* countImage(VipsObject* object, void* count, void*) {
  if (VIPS_IS_IMAGE(object)) ++*static_cast<int*>(count);
  return nullptr;
}

}  // namespace

std::vector<uint8_t> encodeImage(int width, int height, const char* suffix, int orientation) {
  VipsImage* out = nullptr;
  vips_xyz(&out, width, height, nullptr);
  ImagePtr coordinates = take(out);
  // Wraps the coordinates into 0 to 255, so x = 300 becomes 44 and is not clipped by the later
  // cast to bytes.
  vips_remainder_const1(coordinates.get(), &out, 256, nullptr);
  ImagePtr xy = take(out);
  vips_gaussnoise(&out, width, height, "sigma", 20.0, "mean", 60.0, nullptr);
  ImagePtr noise = take(out);
  VipsImage* bands[] = {xy.get(), noise.get()};
  vips_bandjoin(bands, &out, 2, nullptr);
  ImagePtr joined = take(out);
  vips_cast_uchar(joined.get(), &out, nullptr);
  ImagePtr rgb = take(out);
  if (orientation > 0) {
    // Metadata may only be set on an image that nobody else shares, hence the copy.
    vips_copy(rgb.get(), &out, nullptr);
    rgb = take(out);
    vips_image_set_int(rgb.get(), "orientation", orientation);
  }
  void* buffer = nullptr;
  size_t length = 0;
  // An encoder that fails yields an empty vector, which callers can test for.
  if (vips_image_write_to_buffer(rgb.get(), suffix, &buffer, &length, nullptr) != 0) {
    vips_error_clear();
    return {};
  }
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

Decoded decode(const std::vector<uint8_t>& bytes) {
  Decoded result;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    return result;
  }
  std::string name = loader;
  if (name == "VipsForeignLoadJpegBuffer") result.format = "jpeg";
  else if (name == "VipsForeignLoadPngBuffer") result.format = "png";
  else if (name == "VipsForeignLoadWebpBuffer") result.format = "webp";
  else if (name == "VipsForeignLoadNsgifBuffer") result.format = "gif";
  else result.format = name;
  ImagePtr image = take(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!image) {
    vips_error_clear();
    return result;
  }
  // Decode every pixel too, so that damaged data shows.
  double mean = 0;
  // Averaging forces all pixels to be read, as opening alone may read only the header.
  if (vips_avg(image.get(), &mean, nullptr) != 0) {
    vips_error_clear();
    return result;
  }
  result.ok = true;
  result.width = vips_image_get_width(image.get());
  result.height = vips_image_get_height(image.get());
  return result;
}

int liveImages() {
  int count = 0;
  vips_object_map(reinterpret_cast<VipsSListMap2Fn>(countImage), &count, nullptr);
  return count;
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/image-stderr-XXXXXX";
  int fd = mkstemp(name);
  path = name;
  // Sends text still buffered to the real stderr before the swap.
  fflush(stderr);
  savedFd = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  // A negative descriptor means capturing has already ended.
  if (savedFd < 0) return text;
  fflush(stderr);
  dup2(savedFd, 2);
  close(savedFd);
  savedFd = -1;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  text = all.str();
  unlink(path.c_str());
  return text;
}

}  // namespace samples
