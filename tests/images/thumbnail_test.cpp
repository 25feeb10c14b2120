// Content type, size text and makeThumbnail on real image bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "image_samples.h"
#include "sync/images.h"

using namespace pos;

namespace {

// Only the text after the last dot counts, and everything unknown is JPEG. "archiv.png.bak" ends
// in "bak", and in "ordner.png/bild" that text is "png/bild", so neither is a PNG; ".gif" needs no
// name before the dot.
TEST(ImageContentType, FollowsTheTextAfterTheLastDotInAnyCase) {
  struct Case {
    const char* source;
    const char* type;
  } cases[] = {
      {"bild.JPG", "image/jpeg"}, {"bild.Png", "image/png"},    {"bild.gif", "image/gif"},
      {"bild.webp", "image/webp"}, {"BILD.WEBP", "image/webp"}, {"bild", "image/jpeg"},
      {"bild.tar.gz", "image/jpeg"}, {"archiv.png.bak", "image/jpeg"},
      {"ordner.png/bild", "image/jpeg"}, {"bild.jpeg", "image/jpeg"}, {"bild.bmp", "image/jpeg"},
      {"", "image/jpeg"}, {"bild.", "image/jpeg"}, {".gif", "image/gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(imageContentType(c.source), c.type) << c.source;
}

// Leading blanks and one sign are accepted, and whatever follows the digits is ignored, so "12px"
// is 12. A number outside 32 bits counts as unreadable and gives 200, while the largest one that
// fits is cut to 4096. There is no lower limit: negative sizes come back unchanged for the caller
// to interpret.
TEST(ImageSize, ReadsALeadingDecimalAndFallsBackTo200) {
  struct Case {
    const char* text;
    int32_t size;
  } cases[] = {
      {"", 200},         {"abc", 200},         {"100", 100},         {"  42", 42},
      {"+7", 7},         {"-5", -5},           {"0", 0},             {"12px", 12},
      {"--5", 200},      {"- 5", 200},         {"2147483648", 200},  {"-2147483649", 200},
      {"-2147483648", INT32_MIN},              {"4096", 4096},       {"4097", 4096},
      {"2147483647", 4096},
  };
  // The quotes around the text make leading blanks and the empty string visible in a failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(parseImageSize(c.text), c.size) << '"' << c.text << '"';
}

// The stored format and the requested content type are set separately, so a case can ask for a
// conversion. The size may exceed the cap, because makeThumbnail is called here without
// parseImageSize before it.
struct ScaleCase {
  const char* storedAs;  // encoder of the stored bytes
  int width, height, size;
  const char* contentType;
  const char* expectedFormat;
};

// The longer edge must hit the box exactly and the other one follows the aspect ratio: 400 x 300
// in a box of 100 gives 100 x 75, and 50 x 20 grows to 100 x 40.
TEST(MakeThumbnail, FitsTheBoxKeepsTheAspectAndEncodesByTheContentType) {
  const ScaleCase cases[] = {
      {".jpg", 400, 300, 100, "image/jpeg", "jpeg"},
      {".png", 300, 400, 200, "image/png", "png"},
      {".png", 300, 400, 200, "image/jpeg", "jpeg"},  // PNG bytes named .jpg
      {".jpg", 640, 480, 64, "image/webp", "webp"},
      {".webp", 50, 20, 100, "image/webp", "webp"},  // small images are enlarged
      {".gif", 120, 80, 60, "image/gif", "gif"},     // Debian's libvips has a GIF saver
      {".jpg", 90, 90, 45, "image/bmp", "jpeg"},     // any other type encodes JPEG
      {".jpg", 30, 700, 7, "image/jpeg", "jpeg"},
      {".png", 300, 100, 10000, "image/png", "png"},  // served at the cap
      {".gif", 120, 80, 4096, "image/gif", "gif"},    // GIF at its own cap
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.storedAs) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " -> " + std::to_string(c.size) + " " + c.contentType);
    std::vector<uint8_t> stored = samples::encodeImage(c.width, c.height, c.storedAs);
    ASSERT_FALSE(stored.empty());
    ImageData image = makeThumbnail(stored.data(), stored.size(), c.size, c.contentType);
    EXPECT_EQ(image.contentType, c.contentType);
    samples::Decoded decoded = samples::decode(image.bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.format, c.expectedFormat);
    // Repeats the limit makeThumbnail applies: GIF has its own maximum edge and every other type
    // shares one.
    int box = std::min(c.size, std::string(c.contentType) == "image/gif" ? kMaxGifEdge : kMaxImageEdge);
    bool wide = c.width >= c.height;
    EXPECT_EQ(wide ? decoded.width : decoded.height, box);
    // Worked out in floating point, as integer division would lose the fraction the next check
    // needs.
    double shorter = double(box) * (wide ? c.height : c.width) / (wide ? c.width : c.height);
    // One pixel of tolerance covers rounding and very narrow pictures: 30 x 700 in a box of 7
    // works out at 0.3 pixels, but an image is at least one pixel wide.
    EXPECT_NEAR(wide ? decoded.height : decoded.width, shorter, 1.0);
    // Counted inside the loop, so that a leaked image is reported with the case that caused it.
    EXPECT_EQ(samples::liveImages(), 0);
  }
}

// Turning the picture by its tag would give 150 x 200. Getting 200 x 150 shows that the pixels are
// scaled as they are stored.
TEST(MakeThumbnail, LeavesTheOrientationTagAlone) {
  std::vector<uint8_t> stored = samples::encodeImage(400, 300, ".jpg", 6);  // "turn 90 degrees"
  ImageData image = makeThumbnail(stored.data(), stored.size(), 200, "image/jpeg");
  samples::Decoded decoded = samples::decode(image.bytes);
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 150);
}

TEST(MakeThumbnail, BytesTheLibraryCannotReadLogItsErrorAndYieldNothing) {
  std::vector<uint8_t> png = samples::encodeImage(64, 64, ".png");
  std::string text = "this is no image";
  const std::vector<uint8_t> inputs[] = {
      std::vector<uint8_t>(text.begin(), text.end()),
      std::vector<uint8_t>(png.begin(), png.begin() + 40),  // cut inside the header
      std::vector<uint8_t>(png.begin(), png.begin() + 8),   // the signature only
  };
  for (const std::vector<uint8_t>& bytes : inputs) {
    samples::StderrCapture capture;
    ImageData image = makeThumbnail(bytes.data(), bytes.size(), 100, "image/png");
    std::string log = capture.finish();
    EXPECT_TRUE(image.bytes.empty());
    EXPECT_TRUE(image.contentType.empty());
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("vips_thumbnail_buffer failed (-1): "), std::string::npos) << log;
    // libvips appends to this buffer, so text left behind would show up again in the log line of
    // the next failure.
    EXPECT_STREQ(vips_error_buffer(), "");  // cleared after logging
    EXPECT_EQ(samples::liveImages(), 0);
  }
  // The exact wording is checked only for the plain text input; for the cut PNGs the loop settles
  // for the prefix. As the reason must follow that prefix directly, leftovers of earlier errors
  // would fail here too.
  samples::StderrCapture capture;
  makeThumbnail(inputs[0].data(), inputs[0].size(), 100, "image/png");
  EXPECT_NE(capture.finish().find(
                "vips_thumbnail_buffer failed (-1): VipsForeignLoad: buffer is not in a known format"),
            std::string::npos);
}

// A libvips built without cgif has no GIF saver; blocking the saver gives the same library here.
struct GifSaverBlocked {
  GifSaverBlocked() { vips_operation_block_set("VipsForeignSaveCgif", TRUE); }
  ~GifSaverBlocked() { vips_operation_block_set("VipsForeignSaveCgif", FALSE); }
};

// Reading and scaling succeed and only the last step fails. The result must then be empty, without
// a content type, which is the case where loadImageByHash answers with the stored bytes.
TEST(MakeThumbnail, AScaledImageThatCannotBeEncodedYieldsNothing) {
  // Encoded before the block is set, because producing the GIF sample needs the saver itself.
  std::vector<uint8_t> gif = samples::encodeImage(120, 80, ".gif");
  GifSaverBlocked blocked;
  samples::StderrCapture capture;
  ImageData image = makeThumbnail(gif.data(), gif.size(), 60, "image/gif");
  std::string log = capture.finish();
  EXPECT_TRUE(image.bytes.empty());
  EXPECT_TRUE(image.contentType.empty());
  EXPECT_NE(log.find("vips: failed to write resized image"), std::string::npos) << log;
  EXPECT_EQ(samples::liveImages(), 0);
  vips_error_clear();
}

}  // namespace
