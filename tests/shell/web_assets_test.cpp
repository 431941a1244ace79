/*
 * Checks that both pages can be had by name and hold a module script, and that an unknown name
 * gives nothing.
 */
#include "web_assets.hpp"

#include <gtest/gtest.h>

namespace quibos {
namespace {

TEST(WebAssets, PagesAreEmbedded) {
  for (const char* page : {"index.html", "overlay.html"}) {
    SCOPED_TRACE(page);
    auto html = web_asset(page);
    ASSERT_TRUE(html.has_value());
    EXPECT_NE(html->find("<script type=\"module\""), std::string::npos);
  }
  EXPECT_FALSE(web_asset("missing.html").has_value());
}

}  // namespace
}  // namespace quibos
