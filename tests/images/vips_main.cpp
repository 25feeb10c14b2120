// Test entry: libvips started as the server starts it, with its operation cache off so that
// every image a test leaves alive is a leak.
#include <gtest/gtest.h>
#include <vips/vips.h>

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  vips_shutdown();
  return rc;
}
