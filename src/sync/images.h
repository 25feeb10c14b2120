// Product and category images: read from the ERP by hash, scaled by libvips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/erp_state.h"
#include "http/request.h"
#include "http/router.h"

namespace pos {

// An encoded image ready to send. Empty bytes mean there is nothing to send;
// the content type is then empty as well.
struct ImageData {
  std::vector<uint8_t> bytes;
  std::string contentType;
};

// The largest box edge we scale to; a larger requested size is served at this size.
constexpr int32_t kMaxImageEdge = 4096;
// GIF is encoded through a colour quantiser that takes seconds for a 4096-pixel box and, in
// Debian's libimagequant, leaks several MB for boxes of about 3000 pixels and more: a GIF is
// scaled into at most this box.
constexpr int32_t kMaxGifEdge = 1024;

// GET /v1/pimage and GET /v1/cimage: query "path" (the hash, required) and "size" (default 200).
void handleProductImage(ErpState& erp, const Request& request, Response& response,
                        RouteContext& context);
void handleCategoryImage(ErpState& erp, const Request& request, Response& response,
                         RouteContext& context);

// The image row of the hash, chosen by size (main image or preview, scaled or as stored).
ImageData loadImageByHash(DbPool& pool, const std::string& hash, const std::string& sizeText);

// The image scaled to fit a size x size box and encoded by the content type
// (PNG, GIF, WebP, anything else JPEG). Empty when libvips cannot load, scale or encode it.
ImageData makeThumbnail(const uint8_t* data, size_t length, int32_t size,
                        const std::string& contentType);

// The content type from the extension of a stored file name (the text after its last ".").
std::string imageContentType(const std::string& sourceName);

// The box edge from the "size" query text: 200 when empty or not a 32-bit number, capped at
// kMaxImageEdge.
int32_t parseImageSize(const std::string& sizeText);

}  // namespace pos
