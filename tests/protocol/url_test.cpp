#include <gtest/gtest.h>

#include "protocol/url.h"

namespace kx {
namespace {

TEST(UrlParser, SplitsEveryComponent) {
  auto url = parseUrl("HTTPS://User:Pa%20ss@Support.Example.TEST:8443/api/x?a=1&b=/?#frag/?");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "HTTPS");
  EXPECT_EQ(url->user, "User");
  EXPECT_EQ(url->password, "Pa%20ss");
  EXPECT_EQ(url->host, "support.example.test");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/api/x");
  EXPECT_EQ(url->query, "a=1&b=/?");
  EXPECT_EQ(url->fragment, "frag/?");
  EXPECT_EQ(url->text, "HTTPS://User:Pa%20ss@Support.Example.TEST:8443/api/x?a=1&b=/?#frag/?");
}

TEST(UrlParser, BareHostHasNoOptionalParts) {
  auto url = parseUrl("https://localhost");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->path, "");
  EXPECT_FALSE(url->port || url->user || url->password || url->query || url->fragment);
}

TEST(UrlParser, EmptyQueryAndFragmentArePresent) {
  auto url = parseUrl("https://h/?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
}

TEST(UrlParser, UserWithoutPasswordAndEmptyUser) {
  auto user = parseUrl("https://me@h/");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->user, "me");
  EXPECT_FALSE(user->password.has_value());
  auto empty = parseUrl("https://@h");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->user, "");
  EXPECT_EQ(empty->host, "h");
}

TEST(UrlParser, Ipv6LiteralLosesBrackets) {
  auto url = parseUrl("https://[::1]:443/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 443);
  EXPECT_TRUE(parseUrl("https://[FE80::A]").has_value());
  EXPECT_EQ(parseUrl("https://[FE80::A]")->host, "fe80::a");
}

TEST(UrlParser, RefusesMalformedText) {
  for (const char* text : {
           "", "localhost", "/path", "//host/path", "https:/host", "https:host", "1https://h", "ht tps://h",
           "https://", "https:///path", "https://:443", "https://h:", "https://h:65536", "https://h:-1",
           "https://h:44a", "https://h:123456", "https://h /", "https://h/a b", "https://h/\x01", "https://h\t",
           "https://h/\x7f", "https://h\xc3\xa9/", "https://a@b@h", "https://[::1", "https://[::1]x", "https://[h]",
           "https://h[1]", "https://h/<x>", "https://h/#a#b", "https://%zz/", "https://h%4/", "https://h\\x",
       }) {
    EXPECT_FALSE(parseUrl(text).has_value()) << text;
  }
}

TEST(UrlParser, PortBoundaries) {
  EXPECT_EQ(parseUrl("https://h:0")->port, 0);
  EXPECT_EQ(parseUrl("https://h:65535")->port, 65535);
  EXPECT_EQ(parseUrl("https://h:00443")->port, 443);
}

}  // namespace
}  // namespace kx
