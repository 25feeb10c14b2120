// The image routes of the real server over TLS, backed by the stand-in ERP.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "erp_fixture.h"
#include "image_samples.h"
#include "support/server_process.h"
#include "support/tls_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each byte as two hex digits inside X'...', the form of a binary literal the INSERT below
// needs.
std::string hexBlob(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text = "X'";
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "'";
}

Bytes bodyBytes(const support::HttpReply& reply) { return Bytes(reply.body.begin(), reply.body.end()); }

// Sends all requests over one TLS connection to a separate server process, so a reply that is cut
// short or framed wrongly would upset the ones after it.
TEST(ImageServer, ServesScaledAndStoredImagesOverTls) {
  erp::TestErp erp = erp::createTestErp();
  Bytes main = samples::encodeImage(1200, 1200, ".jpg");  // well above one 16 KiB write
  Bytes preview = samples::encodeImage(150, 100, ".jpg");
  Bytes png = samples::encodeImage(300, 200, ".png");
  // These bytes are no picture at all, so scaling H3 must fail and the stored bytes come back
  // under the type of its .webp name.
  std::string text = "no image at all";
  Bytes damaged(text.begin(), text.end());
  erp.exec("INSERT INTO dbo.tBild (cHash, bBild, bVorschauBild, nVorschauBreite, nVorschauHoehe,"
           " cQuelle) VALUES ('H1', " + hexBlob(main) + ", " + hexBlob(preview) +
           ", 150, 100, 'artikel.jpg'), ('H2', " + hexBlob(png) + ", NULL, NULL, NULL, 'x.png'),"
           " ('H3', " + hexBlob(damaged) + ", NULL, NULL, NULL, 'kaputt.webp')");

  // The rows are in place before the server starts, and erp.env() points the process at this ERP.
  support::ServerProcess server;
  ASSERT_TRUE(server.start(erp.env())) << server.output();
  support::TlsClient client;
  ASSERT_TRUE(client.connect(server.port)) << client.error;

  // H1 has a 150 x 100 preview, so size 100 gives 100 x 67 from it and size 300 comes from the
  // square main image. H2 is asked without a size and gets the default 200: 300 x 200 becomes 200
  // x 133. One target spells the hash in lower case and one uses the /api prefix; both must find
  // H1.
  struct Case {
    const char* target;
    const char* type;
    const char* format;
    int width, height;  // 0: the stored bytes of stored
    const Bytes* stored;
  } cases[] = {
      {"/v1/pimage?path=H1&size=100", "image/jpeg", "jpeg", 100, 67, nullptr},  // preview
      {"/v1/cimage?path=h1&size=300", "image/jpeg", "jpeg", 300, 300, nullptr},  // main
      {"/api/v1/pimage?path=H1&size=0", "image/jpeg", "jpeg", 0, 0, &main},
      {"/v1/cimage?path=H2", "image/png", "png", 200, 133, nullptr},
      {"/v1/pimage?path=H3&size=50", "image/webp", "", 0, 0, &damaged},
      {"/v1/cimage?path=H1&size=99999", "image/jpeg", "jpeg", 4096, 4096, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    support::HttpReply reply = client.get(c.target);
    ASSERT_TRUE(reply.complete) << server.output();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    // Asserted first because the next lines index the list; it also fixes the headers to these
    // three in this order.
    ASSERT_EQ(reply.headerList.size(), 3u);
    EXPECT_EQ(reply.headerList[0], std::make_pair(std::string("Content-Type"), std::string(c.type)));
    EXPECT_EQ(reply.headerList[1].first, "Content-Length");
    EXPECT_EQ(reply.headerList[1].second, std::to_string(reply.body.size()));
    EXPECT_EQ(reply.headerList[2].second, "keep-alive");
    if (c.stored) {
      EXPECT_EQ(bodyBytes(reply), *c.stored);
      continue;
    }
    samples::Decoded decoded = samples::decode(bodyBytes(reply));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.format, c.format);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
  }
  // The log comes from another process and may arrive after the reply, so the test waits for it.
  EXPECT_TRUE(server.waitForOutput("vips_thumbnail_buffer failed (-1): ")) << server.output();

  // %C3%BC is the UTF-8 form of one letter, and both the message and the log must carry its two
  // decoded bytes.
  support::HttpReply missing = client.get("/v1/pimage?path=N%C3%BC");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"Message\":\"No image was found for path 'N\xC3\xBC'.\"}");
  EXPECT_TRUE(server.waitForOutput("image not found for hash=N\xC3\xBC (query ok, 0 rows)"));
  support::HttpReply noPath = client.get("/v1/cimage?size=100");
  EXPECT_EQ(noPath.status, 400);
  EXPECT_EQ(noPath.body, R"({"Message":"Missing required query parameter 'path'."})");

  // The server has to exit with code 0 on SIGTERM.
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

}  // namespace
