// loadImageByHash and the image handlers against the stand-in ERP through unixODBC.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "db/erp_state.h"
#include "db/pool.h"
#include "erp_fixture.h"
#include "store.h"
#include "http/request.h"
#include "http/router.h"
#include "image_samples.h"
#include "sync/images.h"

using namespace pos;

namespace {

using Bytes = std::vector<uint8_t>;

// A missing value becomes NULL, while an empty vector would give X'', a zero-length value that is
// not NULL. Two bytes 0x4F 0x0A become X'4F0A'.
std::string sqlBlob(const std::optional<Bytes>& bytes) {
  if (!bytes) return "NULL";
  static const char* digits = "0123456789ABCDEF";
  std::string text = "X'";
  for (uint8_t b : *bytes) {
    // The high half of the byte goes first: 0xA7 gives digits[10] and digits[7], so "A7".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "'";
}

// Zero stays the number 0 and only an absent value turns into NULL, so a test can store an unknown
// preview size and a zero one as different rows.
std::string sqlNumber(std::optional<int> value) {
  return value ? std::to_string(*value) : "NULL";
}

// The tests fill this by position: main, preview, preview width, preview height, source. Swapping
// two fields of the same type would still compile and silently exchange, for example, the two
// images.
struct ImageRow {
  std::optional<Bytes> main, preview;
  std::optional<int> previewWidth, previewHeight;
  std::string source;
};

// gtest builds a new fixture object for every test, so each one starts with its own ERP, its own
// pool and freshly encoded pictures. Rows inserted by one test are not there in the next.
class ImageLookup : public testing::Test {
 protected:
  void SetUp() override {
    // connect() takes no arguments, so the environment must be set before it runs. If the ASSERT
    // fails, gtest skips the test body but still calls TearDown.
    erp.applyEnv();
    ASSERT_EQ(db.pool.connect(), 0);
  }
  // gtest calls this before it destroys the members, so the pool is shut down while the ERP it is
  // connected to still exists.
  void TearDown() override { db.pool.shutdown(); }

  // Hash and source are pasted into the SQL text as they are, so neither may contain a single
  // quote. The main image is always recorded as 400 x 400, even where a test stores bytes of
  // another size; the preview size comes from the row.
  void insert(const std::string& hash, const ImageRow& row) {
    erp.exec("INSERT INTO dbo.tBild (cHash, bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite,"
             " nVorschauHoehe, cQuelle) VALUES ('" + hash + "', " + sqlBlob(row.main) + ", " +
             sqlBlob(row.preview) + ", 400, 400, " + sqlNumber(row.previewWidth) + ", " +
             sqlNumber(row.previewHeight) + ", '" + row.source + "')");
  }

  // Declared before db because members are destroyed in reverse order: the ERP has to outlive the
  // pool inside db.
  erp::TestErp erp = erp::createTestErp();
  ErpState db;  // what the server would hold of the ERP
  // Main image and preview differ in aspect ratio, so a reply shows which one was scaled.
  Bytes main = samples::encodeImage(400, 400, ".jpg");
  Bytes preview = samples::encodeImage(150, 100, ".jpg");
  // Its longer edge is the height, so a box of 120 lies above its width and below its height. That
  // separates a choice by the longer edge from a choice by the width.
  Bytes portraitPreview = samples::encodeImage(100, 150, ".jpg");
};

// What a reply must be: the stored bytes of one image, or that image scaled to width x height.
struct Expect {
  // None means a reply with neither bytes nor content type; the other fields are not looked at
  // then.
  enum Source { None, Main, Preview, Portrait } source;
  // True compares the reply byte for byte with the source and never reads width and height, which
  // is why those may stay 0.
  bool stored;
  int width = 0, height = 0;
};

// The preview serves a box up to its longer edge, and the main image serves anything larger. For
// "full" that edge is 150: size 100 scales the 150 x 100 preview to 100 x 67 (66.7 rounded), while
// 151 goes to the square main image. Text without a usable number counts as 200, and zero or less
// asks for the main image as stored.
TEST_F(ImageLookup, ChoosesBetweenPreviewAndMainImageBySize) {
  insert("full", {main, preview, 150, 100, "bild.jpg"});
  insert("portrait", {main, portraitPreview, 100, 150, "bild.jpg"});
  // Without a main image, a box of 151 gets the stored preview instead of an enlarged one. Size 0
  // asks for the main image itself, so here it yields nothing even though a preview exists.
  insert("previewonly", {std::nullopt, preview, 150, 100, "bild.jpg"});
  // With a NULL or a zero preview size the preview cannot be compared with the box, so both this
  // row and the next are served from the main image although preview bytes are present.
  insert("nopreviewsize", {main, preview, std::nullopt, std::nullopt, "bild.jpg"});
  insert("zeropreviewsize", {main, preview, 0, 0, "bild.jpg"});
  // The opposite mismatch: a preview size is recorded but there are no bytes, so the size alone
  // must not select the preview.
  insert("nopreviewbytes", {main, std::nullopt, 150, 100, "bild.jpg"});
  // With no main image and no preview size, the preview is the only thing left and goes out as
  // stored, even for a box of 100.
  insert("previewunsized", {std::nullopt, preview, std::nullopt, std::nullopt, "bild.jpg"});
  insert("empty", {std::nullopt, std::nullopt, 150, 100, "bild.jpg"});
  struct Case {
    const char* hash;
    const char* size;
    Expect expect;
  } cases[] = {
      {"full", "100", {Expect::Preview, false, 100, 67}},
      {"full", "150", {Expect::Preview, false, 150, 100}},  // re-encoded, not as stored
      {"full", "151", {Expect::Main, false, 151, 151}},
      {"full", "", {Expect::Main, false, 200, 200}},
      {"full", "abc", {Expect::Main, false, 200, 200}},
      {"full", "99999999999", {Expect::Main, false, 200, 200}},
      {"full", "0", {Expect::Main, true}},
      {"full", "-20", {Expect::Main, true}},
      {"full", "5000", {Expect::Main, false, 4096, 4096}},
      {"portrait", "120", {Expect::Portrait, false, 80, 120}},  // the larger preview edge counts
      {"previewonly", "151", {Expect::Preview, true}},
      {"previewonly", "100", {Expect::Preview, false, 100, 67}},
      {"previewonly", "0", {Expect::None, true}},
      {"nopreviewsize", "100", {Expect::Main, false, 100, 100}},
      {"zeropreviewsize", "100", {Expect::Main, false, 100, 100}},
      {"nopreviewbytes", "100", {Expect::Main, false, 100, 100}},
      {"previewunsized", "100", {Expect::Preview, true}},
      {"empty", "100", {Expect::None, true}},
  };
  for (const Case& c : cases) {
    // Adds hash and size to every failure message of this pass, since the checks below are shared
    // by all cases.
    SCOPED_TRACE(std::string(c.hash) + " size=" + c.size);
    ImageData image = loadImageByHash(db.pool, c.hash, c.size);
    // Leaving here also keeps None away from the choice of source below, whose last branch would
    // take it for Portrait.
    if (c.expect.source == Expect::None) {
      EXPECT_TRUE(image.bytes.empty());
      EXPECT_TRUE(image.contentType.empty());
      continue;
    }
    EXPECT_EQ(image.contentType, "image/jpeg");
    const Bytes& source = c.expect.source == Expect::Main      ? main
                          : c.expect.source == Expect::Preview ? preview
                                                               : portraitPreview;
    if (c.expect.stored) {
      EXPECT_EQ(image.bytes, source);
      continue;
    }
    // For size 150 the scaled preview has the same 150 x 100 as the stored one, so only this
    // comparison shows that it was encoded again.
    EXPECT_NE(image.bytes, source);
    samples::Decoded decoded = samples::decode(image.bytes);
    // A failed ASSERT ends the whole test, not just this case, because the sizes of an unreadable
    // picture mean nothing.
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.format, "jpeg");
    EXPECT_EQ(decoded.width, c.expect.width);
    EXPECT_EQ(decoded.height, c.expect.height);
  }
  EXPECT_EQ(samples::liveImages(), 0);
}

// The text after the last dot of cQuelle decides both the content type and the encoder, in any
// letter case. PNG bytes named "foto.jpg" therefore leave as JPEG, and JPEG bytes named
// "bild.tar.gif" as GIF.
TEST_F(ImageLookup, EncodesByTheNameNotByTheStoredFormat) {
  Bytes png = samples::encodeImage(300, 200, ".png");
  Bytes webp = samples::encodeImage(300, 200, ".webp");
  Bytes gif = samples::encodeImage(300, 200, ".gif");
  insert("pngasjpg", {png, std::nullopt, std::nullopt, std::nullopt, "foto.jpg"});
  insert("pngname", {png, std::nullopt, std::nullopt, std::nullopt, "FOTO.Png"});
  insert("webp", {webp, std::nullopt, std::nullopt, std::nullopt, "bild.webp"});
  insert("gif", {gif, std::nullopt, std::nullopt, std::nullopt, "bild.gif"});
  insert("jpgasgif", {main, std::nullopt, std::nullopt, std::nullopt, "bild.tar.gif"});
  struct Case {
    const char* hash;
    const char* type;
    const char* format;
  } cases[] = {
      {"pngasjpg", "image/jpeg", "jpeg"}, {"pngname", "image/png", "png"},
      {"webp", "image/webp", "webp"},     {"gif", "image/gif", "gif"},
      {"jpgasgif", "image/gif", "gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    ImageData image = loadImageByHash(db.pool, c.hash, "60");
    EXPECT_EQ(image.contentType, c.type);
    samples::Decoded decoded = samples::decode(image.bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.format, c.format);
    // Checking the longer edge fits both shapes in the table: 300 x 200 becomes 60 x 40 and the
    // 400 x 400 main image becomes 60 x 60.
    EXPECT_EQ(std::max(decoded.width, decoded.height), 60);
  }
  // As stored, the PNG keeps its bytes under the type of its name.
  ImageData stored = loadImageByHash(db.pool, "pngasjpg", "0");
  EXPECT_EQ(stored.bytes, png);
  EXPECT_EQ(stored.contentType, "image/jpeg");
  // decode() goes by the bytes alone, so it reports png here while the content type, taken from
  // the name, says JPEG.
  EXPECT_EQ(samples::decode(stored.bytes).format, "png");
}

// Covers both places where scaling can fail, reading the stored bytes and writing the result. In
// either case the caller still gets the stored bytes, with the content type of the name, and the
// log tells which step failed.
TEST_F(ImageLookup, FallsBackToTheStoredBytesWhenTheLibraryFails) {
  std::string text = "GIF89a but nothing after it";
  // Starts with the GIF signature but carries no picture data, and its row is named .PNG, so the
  // type in the reply can only come from the name.
  Bytes damaged(text.begin(), text.end());
  Bytes gif = samples::encodeImage(120, 80, ".gif");
  insert("damaged", {damaged, std::nullopt, std::nullopt, std::nullopt, "bild.PNG"});
  insert("gif", {gif, std::nullopt, std::nullopt, std::nullopt, "bild.gif"});
  {
    // Each failure has its own block and its own capture, so the second log check cannot be
    // satisfied by the text of the first.
    samples::StderrCapture capture;
    ImageData image = loadImageByHash(db.pool, "damaged", "100");
    std::string log = capture.finish();
    EXPECT_EQ(image.bytes, damaged);
    EXPECT_EQ(image.contentType, "image/png");
    EXPECT_NE(log.find("vips_thumbnail_buffer failed (-1): "), std::string::npos) << log;
  }
  {
    // The block applies to the whole process. The GIF has to be encoded before this point, because
    // making the sample needs the same saver.
    vips_operation_block_set("VipsForeignSaveCgif", TRUE);  // as a libvips without cgif
    samples::StderrCapture capture;
    ImageData image = loadImageByHash(db.pool, "gif", "60");
    std::string log = capture.finish();
    // Undone before the checks, with nothing in between that could leave the test early; otherwise
    // later tests would run without a GIF saver.
    vips_operation_block_set("VipsForeignSaveCgif", FALSE);
    // The libvips error buffer is shared by the process and would carry this text into the next
    // failure that reads it.
    vips_error_clear();
    EXPECT_EQ(image.bytes, gif);
    EXPECT_EQ(image.contentType, "image/gif");
    EXPECT_NE(log.find("vips: failed to write resized image"), std::string::npos) << log;
  }
  EXPECT_EQ(samples::liveImages(), 0);
}

// Both cases return the same empty image, so only the log separates a hash that does not exist
// from a query that did not run.
TEST_F(ImageLookup, LogsAMissingRowAndAFailedQuery) {
  {
    samples::StderrCapture capture;
    EXPECT_TRUE(loadImageByHash(db.pool, "unknown", "200").bytes.empty());
    EXPECT_NE(capture.finish().find("image not found for hash=unknown (query ok, 0 rows)"),
              std::string::npos);
  }
  // The row must exist, so that the empty reply can be put down to the injected fault and not to a
  // missing hash.
  insert("there", {main, std::nullopt, std::nullopt, std::nullopt, "bild.jpg"});
  erp.injectFault({.match = "FROM dbo.tBild", .stage = "execute"});
  samples::StderrCapture capture;
  EXPECT_TRUE(loadImageByHash(db.pool, "there", "200").bytes.empty());
  EXPECT_NE(capture.finish().find("image query failed for hash=there"), std::string::npos);
}

// The quotes in the hash would change the statement if it were pasted into the text. The journal
// has to show the fixed SQL with one placeholder and the complete hash as its value.
TEST_F(ImageLookup, SendsTheHashAsItsOneTextParameter) {
  std::string hash = "x' OR '1'='1";
  erp.clearJournal();
  EXPECT_TRUE(loadImageByHash(db.pool, hash, "200").bytes.empty());
  std::vector<erp::JournalEntry> journal = erp.journal();
  // One lookup costs exactly one statement. The ASSERT also protects the access to journal[0]
  // below.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].sql,
            "SELECT bBild, bVorschauBild, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, "
            "cQuelle FROM dbo.tBild WHERE cHash = ?");
  ASSERT_EQ(journal[0].params.size(), 1u);
  EXPECT_EQ(journal[0].params[0].kind, erp::Value::Text);
  EXPECT_EQ(journal[0].params[0].s, hash);
}

struct HandlerReply {
  int status;
  bool sent;
  std::string body;
};

// Calls the handler directly, without a server or a router. The query is passed on still encoded,
// so decoding "%20" and "+" is part of what is tested.
HandlerReply callHandler(ErpState& db, bool product, const std::string& query) {
  Request request;
  request.method = "GET";
  request.path = product ? "/v1/pimage" : "/v1/cimage";
  request.query = query;
  Response response;
  RouteContext context;
  (product ? handleProductImage : handleCategoryImage)(db, request, response, context);
  return {response.status, response.sent, response.body};
}

TEST_F(ImageLookup, HandlersAnswer400And404WithTheirMessages) {
  insert("h1", {main, preview, 150, 100, "bild.jpg"});
  insert("previewonly", {std::nullopt, preview, 150, 100, "bild.jpg"});
  // After the inserts, so that the count at the end of the test covers only what the handlers
  // send.
  erp.clearJournal();
  struct Case {
    const char* query;
    int status;
    const char* body;  // empty: an image reply, which records no body
  } cases[] = {
      {"", 400, R"({"Message":"Missing required query parameter 'path'."})"},
      {"size=100", 400, R"({"Message":"Missing required query parameter 'path'."})"},
      {"path=&size=100", 400, R"({"Message":"Missing required query parameter 'path'."})"},
      {"path=nothing", 404, R"({"Message":"No image was found for path 'nothing'."})"},
      {"path=a%20b+c", 404, R"({"Message":"No image was found for path 'a b c'."})"},
      {"path=previewonly&size=0", 404,
       R"({"Message":"No image was found for path 'previewonly'."})"},
      {"path=h1", 200, ""},
      {"size=-1&path=h1", 200, ""},
      {"path=previewonly&size=151", 200, ""},
  };
  // Both handlers must give identical answers, so the one table runs against each of them.
  for (bool product : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(product ? "pimage " : "cimage ") + c.query);
      HandlerReply reply = callHandler(db, product, c.query);
      EXPECT_TRUE(reply.sent);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // A path that is not UTF-8 still gets its 404 reply.
  HandlerReply notUtf8 = callHandler(db, true, "path=%FF%FE");
  EXPECT_TRUE(notUtf8.sent);
  EXPECT_EQ(notUtf8.status, 404);
  // Requests without a path never reach the image table.
  size_t withPath = 0;
  // Adds one for each case that gets past the parameter check: 6 of the 9. Two handlers make 12
  // lookups, and the path that is not UTF-8 makes 13.
  for (const Case& c : cases) withPath += c.status != 400;
  EXPECT_EQ(erp.journal().size(), 2 * withPath + 1);
}

}  // namespace

// Loads the two demo scripts into an ERP of its own and compares each picture with its row: the
// stored bytes must match the recorded size and the type of the name, and the preview must match
// the preview size. Being a plain TEST, it has to connect and shut down the pool itself.
TEST(DemoImages, EveryDemoPictureAndPreviewIsARealImageOfItsNamedFormat) {
  erp::TestErp erp = erp::createTestErp();
  std::string demo, images;
  ASSERT_TRUE(erp::readFile(POS_DEMO_SQL, demo));
  ASSERT_TRUE(erp::readFile(POS_DEMO_IMAGES_SQL, images));
  erp.exec(demo);
  erp.exec(images);
  erp.applyEnv();
  DbPool pool;
  ASSERT_EQ(pool.connect(), 0);
  // Read straight from the ERP rather than through the pool. The loop uses the columns by
  // position, 0 for the hash up to 5 for the name, and dereferences them, so none may be NULL in
  // the demo data.
  erp::Rows rows = erp.rows(
      "SELECT cHash, nBreite, nHoehe, nVorschauBreite, nVorschauHoehe, cQuelle FROM dbo.tBild"
      " ORDER BY kBild");
  std::set<std::string> formats;
  for (const auto& row : rows) {
    SCOPED_TRACE(*row[5]);
    std::string hash = *row[0];
    ImageData main = loadImageByHash(pool, hash, "0");
    samples::Decoded decoded = samples::decode(main.bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(main.contentType, "image/" + decoded.format);
    EXPECT_EQ(std::to_string(decoded.width), *row[1]);
    EXPECT_EQ(std::to_string(decoded.height), *row[2]);
    formats.insert(decoded.format);
    // A box no larger than the preview is served from it.
    int previewEdge = std::max(std::stoi(*row[3]), std::stoi(*row[4]));
    // The box equals the longer preview edge, the largest one the preview still serves. Nothing is
    // scaled down then, so the reply must have exactly the recorded preview size.
    ImageData scaled = loadImageByHash(pool, hash, std::to_string(previewEdge));
    samples::Decoded fromPreview = samples::decode(scaled.bytes);
    ASSERT_TRUE(fromPreview.ok);
    EXPECT_EQ(std::to_string(fromPreview.width), *row[3]);
    EXPECT_EQ(std::to_string(fromPreview.height), *row[4]);
  }
  // Requires at least one picture of each format and no other format. It also fails when the table
  // is empty and the loop above checked nothing.
  EXPECT_EQ(formats, (std::set<std::string>{"jpeg", "png", "webp", "gif"}));
  // Every picture is linked to a product or a category of the demo.
  EXPECT_EQ(erp.rows("SELECT kBild FROM dbo.tBild WHERE kBild NOT IN"
                     " (SELECT kBild FROM dbo.tArtikelbildPlattform UNION"
                     " SELECT kBild FROM dbo.tKategoriebildPlattform)").size(),
            0u);
  pool.shutdown();
}
