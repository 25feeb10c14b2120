// The GET handlers of the sync lists and the images with fuzzed query parameters, against the
// stand-in ERP with the demo data through the real pool and unixODBC (parameter binding and
// column conversion included), and libvips on the demo's real pictures.
//
// Input: the first byte picks the route (bits 0-2) and the active shop (bits 3-4); the rest is
// the raw query text.
//
// Checked: every list answers 200 with a JSON array no longer than the whole list (init: an
// object of counts that are not negative); an image request answers 400 or 404 with a message,
// or 200, and a picture scaled to a box of up to 1024 pixels fits it and is encoded as its
// content type says.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "db/erp_state.h"
#include "erp_fixture.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "service/log.h"
#include "store.h"
#include "sync/category_list.h"
#include "sync/composite_list.h"
#include "sync/customer_group_list.h"
#include "sync/deleted_entity_list.h"
#include "sync/images.h"
#include "sync/init_counts.h"
#include "sync/product_list.h"

using namespace pos;

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "lists harness: %s\n", what);
  abort();
}

using Handler = void (*)(ErpState&, const Request&, Response&, RouteContext&);

struct Route {
  const char* path;
  Handler handler;
  const char* everything;  // the query of the whole list, for the length bound
};

const Route kRoutes[] = {
    {"/v1/init", handleInit, nullptr},
    {"/v1/category", handleCategory, "limit=2147483647"},
    {"/v1/product", handleProduct, "limit=2147483647"},
    {"/v1/productcomposite", handleProductComposite, "limit=2147483647"},
    {"/v1/deletedentity", handleDeletedEntity, "limit=2147483647"},
    {"/v1/customergroup", handleCustomerGroup, ""},
    {"/v1/pimage", handleProductImage, nullptr},
    {"/v1/cimage", handleCategoryImage, nullptr},
};
const size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
const int32_t kShops[] = {0, 1, 2, 7};

// Short hashes beside the demo's, so that the fuzzer finds rows: the demo pictures under other
// names, with odd preview sizes, a picture under the wrong extension, bytes that are no picture
// and rows without bytes.
const char* const kExtraImages = R"(
INSERT INTO dbo.tBild (kBild, cHash, bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,
  nVorschauHoehe, cQuelle)
SELECT 100 + kBild, CAST(kBild AS TEXT), bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,
  nVorschauHoehe, cQuelle FROM dbo.tBild WHERE kBild <= 4;
INSERT INTO dbo.tBild (kBild, cHash, bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,
  nVorschauHoehe, cQuelle)
SELECT 110 + kBild, 'w' || kBild, bBild, bVorschauBild, nBreite, nHoehe, -5, 100000, 'BILD.Png'
  FROM dbo.tBild WHERE kBild <= 4;
INSERT INTO dbo.tBild (kBild, cHash, bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,
  nVorschauHoehe, cQuelle)
SELECT 120, 'p', NULL, bVorschauBild, NULL, NULL, nVorschauBreite, nVorschauHoehe, cQuelle
  FROM dbo.tBild WHERE kBild = 1;
INSERT INTO dbo.tBild (kBild, cHash, bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,
  nVorschauHoehe, cQuelle) VALUES
  (121, 'x', X'ffd8ffe000104a464946', X'89504e470d0a1a0a', 10, 10, 5, 5, 'kaputt.jpg'),
  (122, 'n', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (123, 'e', X'', X'', 0, 0, 0, 0, 'leer.gif');
)";

erp::TestErp* erpDb = nullptr;
ErpState* erpState = nullptr;  // what the server would hold of the ERP
size_t wholeListLength[kRouteCount] = {};
size_t inputsSinceJournalCleared = 0;

struct Reply {
  int status = 0;
  bool sent = false;
  std::string body;
};

Reply call(const Route& route, const std::string& query) {
  Request request;
  request.method = "GET";
  request.path = route.path;
  request.query = query;
  Response response;  // no connection: the reply is recorded, not sent
  RouteContext context;
  context.path = route.path;
  context.uri = query.empty() ? request.path : request.path + "?" + query;
  route.handler(*erpState, request, response, context);
  return {response.status, response.sent, response.body};
}

// The loader libvips picks for bytes of the content type has this in its class name.
const char* loaderNamePart(const std::string& contentType) {
  if (contentType == "image/png") return "png";
  if (contentType == "image/gif") return "gif";
  if (contentType == "image/webp") return "webp";
  return "jpeg";
}

const int32_t kMaxCheckedBox = 1024;

// A picture the server scaled (not its stored bytes): it fits the box and is what its content
// type names.
void checkImage(const std::string& query) {
  Request request;
  request.query = query;
  std::string path = queryParam(request, "path", "");
  std::string sizeText = queryParam(request, "size", "200");
  // The picture is made once more for the check; large boxes take seconds, so they go
  // unchecked.
  if (parseImageSize(sizeText) > kMaxCheckedBox) return;
  ImageData image = loadImageByHash(erpState->pool, path, sizeText);
  check(!image.bytes.empty(), "a 200 image reply without bytes");
  DbRows rows;
  check(erpState->pool.query("SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, "
                             "nVorschauHoehe, cQuelle FROM dbo.tBild WHERE cHash = ?",
                             {sqlText(path)}, rows) &&
            !rows.empty(),
        "an image was served for a hash without a row");
  if (image.bytes == rows[0][0].bytes || image.bytes == rows[0][1].bytes) return;
  const char* loader = vips_foreign_find_load_buffer(image.bytes.data(), image.bytes.size());
  std::string name = loader ? loader : "";
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  check(name.find(loaderNamePart(image.contentType)) != std::string::npos,
        "a scaled picture is not encoded as its content type says");
  VipsImage* decoded = vips_image_new_from_buffer(image.bytes.data(), image.bytes.size(), "",
                                                  nullptr);
  check(decoded != nullptr, "a scaled picture does not load");
  int edge = std::max(vips_image_get_width(decoded), vips_image_get_height(decoded));
  g_object_unref(decoded);
  int32_t box = parseImageSize(sizeText);
  check(box > 0 && edge <= box, "a scaled picture does not fit its box");
}

void checkReply(const Route& route, size_t index, const std::string& query, const Reply& reply) {
  check(reply.sent, "a request was not answered");
  if (route.handler == handleProductImage || route.handler == handleCategoryImage) {
    if (reply.status == 200) {
      checkImage(query);
      return;
    }
    check(reply.status == 400 || reply.status == 404, "an image reply other than 200, 400, 404");
    nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
    check(body.is_object() && body["Message"].is_string(), "an image refusal without message");
    return;
  }
  check(reply.status == 200, "a list did not answer 200");
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (route.handler == handleInit) {
    check(body.is_object(), "init did not answer an object");
    for (const auto& [key, value] : body.items()) {
      check(!value.is_number() || value.get<double>() >= 0, "init gave a negative count");
    }
    return;
  }
  check(body.is_array(), "a list did not answer an array");
  check(body.size() <= wholeListLength[index], "a page is longer than the whole list");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (VIPS_INIT("fuzz_lists") != 0) abort();
  vips_cache_set_max(0);
  static erp::TestErp erp = erp::createTestErp();
  erpDb = &erp;
  std::string demo, images;
  check(erp::readFile(POS_DEMO_SQL, demo) && erp::readFile(POS_DEMO_IMAGES_SQL, images),
        "cannot read the demo data");
  erp.exec(demo);
  erp.exec(images);
  erp.exec(kExtraImages);
  erp.applyEnv();
  static ErpState state;
  erpState = &state;
  check(state.pool.connect() == 0, "cannot connect to the stand-in ERP");
  loadCustomerGroupIds(state.pool, state.customerGroups);
  for (int32_t shop : kShops) {
    state.shop = ActiveShop{shop, shop};
    for (size_t i = 0; i < kRouteCount; i++) {
      if (!kRoutes[i].everything) continue;
      Reply reply = call(kRoutes[i], kRoutes[i].everything);
      nlohmann::json all = nlohmann::json::parse(reply.body, nullptr, false);
      check(all.is_array(), "a whole list is not an array");
      wholeListLength[i] = std::max(wholeListLength[i], all.size());
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t index = (data[0] & 7) % kRouteCount;
  int32_t shop = kShops[(data[0] >> 3) & 3];
  erpState->shop = ActiveShop{shop, shop};
  std::string query(reinterpret_cast<const char*>(data + 1), size - 1);
  Reply reply = call(kRoutes[index], query);
  checkReply(kRoutes[index], index, query, reply);
  // The stand-in journals every statement; it is emptied now and then.
  if (++inputsSinceJournalCleared == 512) {
    erpDb->clearJournal();
    inputsSinceJournalCleared = 0;
  }
  return 0;
}
