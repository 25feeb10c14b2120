// Real image bytes made with libvips at test time, their decoding, and stderr capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace samples {

// A width x height RGB picture (gradients and noise) encoded by the suffix
// (".jpg", ".png", ".webp", ".gif"); orientation > 0 writes that EXIF orientation tag.
std::vector<uint8_t> encodeImage(int width, int height, const char* suffix, int orientation = 0);

struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::string format;  // "jpeg", "png", "webp", "gif" or the libvips loader name
};
// What libvips reads from the bytes: its loader, picked from the bytes alone, and the size.
Decoded decode(const std::vector<uint8_t>& bytes);

// The number of libvips images alive right now (the operation cache is off in these tests).
int liveImages();

// Collects everything written to standard error (file descriptor 2) while it lives.
struct StderrCapture {
  StderrCapture();
  ~StderrCapture();
  std::string finish();  // stops capturing and returns the text; later calls return it again

 private:
  int savedFd = -1;
  std::string path;
  std::string text;
};

}  // namespace samples
