/*
 * Serves product and category images found by hash, scaled to the requested size. Both routes
 * share one handler, which checks the path parameter, loads the image and answers with its bytes,
 * a 400 or a 404. The loader chooses the stored preview or the main image as source, and libvips
 * scales it and encodes it in the type derived from the source name. An ImageData with empty bytes
 * means "no image" at every step, so a failed scaling falls back to the stored bytes.
 */
#include "sync/images.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <vips/vips.h>

#include "http/response.h"
#include "service/log.h"
#include "service/numbers.h"

namespace pos {

namespace {

const char* const kImageByHashSql =
    "SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle "
    "FROM dbo.tBild WHERE cHash = ?";

// Columns of the image row, by position.
enum ImageColumn { kMain = 0, kPreview = 1, kPreviewWidth = 4, kPreviewHeight = 5, kSource = 6 };

// Used when the size text has no leading number or one outside 32 bits; the handler's "200" for an
// absent parameter gives the same size.
constexpr int32_t kDefaultImageSize = 200;

// Owners of what libvips hands out: images are unreferenced, buffers freed.
struct VipsImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
struct GFree {
  void operator()(void* buffer) const { g_free(buffer); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsImageUnref>;
using GBufferPtr = std::unique_ptr<void, GFree>;

// libvips picks the encoder from this suffix, so it must agree with the content type sent; JPEG is
// the fallback here as in imageContentType.
const char* encoderSuffix(const std::string& contentType) {
  if (contentType == "image/png") return ".png";
  if (contentType == "image/gif") return ".gif";
  if (contentType == "image/webp") return ".webp";
  return ".jpg";
}

const std::vector<uint8_t>& columnBytes(const DbRow& row, int index) {
  // Static because a reference to it is returned; a row with too few columns thus reads as empty
  // bytes.
  static const std::vector<uint8_t> kNone;
  return static_cast<size_t>(index) < row.size() ? row[index].bytes : kNone;
}

ImageData asStored(const std::vector<uint8_t>& bytes, const std::string& contentType) {
  if (bytes.empty()) return {};
  return ImageData{bytes, contentType};
}

ImageData scaledOrStored(const std::vector<uint8_t>& bytes, int32_t size,
                         const std::string& contentType) {
  ImageData scaled = makeThumbnail(bytes.data(), bytes.size(), size, contentType);
  if (!scaled.bytes.empty()) return scaled;
  return asStored(bytes, contentType);
}

// Picks the image to send: sizes up to the preview's larger edge come from the preview, larger
// ones from the main image; a size of 0 or less sends the main image untouched.
ImageData chooseImage(const std::vector<uint8_t>& main, const std::vector<uint8_t>& preview,
                      int64_t previewSize, int32_t size, const std::string& contentType) {
  if (size <= 0) return asStored(main, contentType);
  if (previewSize >= 1 && !preview.empty()) {
    // With a 300 by 200 preview previewSize is 300: size 250 scales the preview, size 400 scales
    // the main image, or sends the preview unscaled when there is no main image.
    if (size <= previewSize) return scaledOrStored(preview, size, contentType);
    if (!main.empty()) return scaledOrStored(main, size, contentType);
    return asStored(preview, contentType);
  }
  if (!main.empty()) return scaledOrStored(main, size, contentType);
  return asStored(preview, contentType);
}

void handleImageRequest(DbPool& pool, const Request& request, Response& response) {
  std::string path = queryParam(request, "path", "");
  if (path.empty()) {
    sendJson(response, 400, {{"Message", "Missing required query parameter 'path'."}});
    return;
  }
  std::string sizeText = queryParam(request, "size", "200");
  ImageData image = loadImageByHash(pool, path, sizeText);
  if (image.bytes.empty()) {
    sendJson(response, 404, {{"Message", "No image was found for path '" + path + "'."}});
    return;
  }
  sendBytes(response, 200, image.bytes, image.contentType);
}

}  // namespace

void handleProductImage(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  handleImageRequest(erp.pool, request, response);
}

void handleCategoryImage(ErpState& erp, const Request& request, Response& response, RouteContext&) {
  handleImageRequest(erp.pool, request, response);
}

// The text after the last dot decides, ignoring ASCII case: "a.b.PNG" gives image/png, while a
// name without a dot gives image/jpeg.
std::string imageContentType(const std::string& sourceName) {
  size_t dot = sourceName.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : sourceName.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return "image/jpeg";
}

int32_t parseImageSize(const std::string& sizeText) {
  std::optional<int32_t> value = leadingInt32(sizeText);
  if (!value) return kDefaultImageSize;
  // Only the upper end is limited; zero and negative sizes pass through because chooseImage takes
  // them as a request for the unscaled main image.
  return std::min(*value, kMaxImageEdge);
}

ImageData loadImageByHash(DbPool& pool, const std::string& hash, const std::string& sizeText) {
  DbRows rows;
  // A failed query and an unknown hash both return an empty image, so the client gets the same 404
  // and only the log tells them apart.
  if (!pool.query(kImageByHashSql, {sqlText(hash)}, rows)) {
    logMessage(LogLevel::WARN, "image query failed for hash=%s", hash.c_str());
    return {};
  }
  if (rows.empty()) {
    logMessage(LogLevel::WARN, "image not found for hash=%s (query ok, 0 rows)", hash.c_str());
    return {};
  }
  const DbRow& row = rows.front();
  int32_t size = parseImageSize(sizeText);
  std::string contentType = imageContentType(row.size() > kSource ? row[kSource].text : "");
  int64_t previewSize = 0;
  if (row.size() > kPreviewHeight) {
    // The larger edge counts, and an edge without a value counts as 0; with both at 0 the preview
    // is never scaled, only sent as stored when the main image is empty.
    previewSize = std::max(columnInt(row[kPreviewWidth]).value_or(0),
                           columnInt(row[kPreviewHeight]).value_or(0));
  }
  return chooseImage(columnBytes(row, kMain), columnBytes(row, kPreview), previewSize, size,
                     contentType);
}

// Fits the image into a square of size by size with its proportions kept: 800 by 400 at size 200
// becomes 200 by 100.
ImageData makeThumbnail(const uint8_t* data, size_t length, int32_t size,
                        const std::string& contentType) {
  size = std::min(size, contentType == "image/gif" ? kMaxGifEdge : kMaxImageEdge);
  VipsImage* out = nullptr;
  // libvips only reads the buffer; its interface takes it as non-const.
  int rc = vips_thumbnail_buffer(const_cast<uint8_t*>(data), length, &out, size, "height", size,
                                 "no_rotate", TRUE, nullptr);
  // Ownership is taken before rc is checked, so every return path releases the image; a null
  // pointer is not passed to the deleter.
  VipsImagePtr image(out);
  if (rc != 0) {
    logMessage(LogLevel::WARN, "vips_thumbnail_buffer failed (%d): %s", rc, vips_error_buffer());
    // libvips appends to its error buffer, so without this a later warning would repeat the old
    // text.
    vips_error_clear();
    return {};
  }
  void* buffer = nullptr;
  size_t bufferLength = 0;
  rc = vips_image_write_to_buffer(image.get(), encoderSuffix(contentType), &buffer, &bufferLength,
                                  nullptr);
  GBufferPtr owned(buffer);
  if (rc != 0) {
    logMessage(LogLevel::WARN, "vips: failed to write resized image");
    return {};
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(owned.get());
  // The bytes are copied because owned frees the libvips buffer on return.
  return ImageData{std::vector<uint8_t>(bytes, bytes + bufferLength), contentType};
}

}  // namespace pos
