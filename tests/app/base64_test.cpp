#include <gtest/gtest.h>

#include <string>

#include "app/plugins.hpp"

namespace sv::app {
namespace {

// The file plug-in's read_file answer: standard Base64 with padding, no breaks,
// checked on RFC 4648's vectors and on bytes that are not text.
TEST(PluginBase64, EncodesStandardPaddedBase64AndDecodesItBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  std::string long_input(100000, '\x9c');
  const std::string encoded = base64_encode(long_input);
  EXPECT_EQ(encoded.size(), (long_input.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace sv::app
