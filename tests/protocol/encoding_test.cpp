// The text codings of the protocol: base64 (strict), base64url, UUIDs, JSON depth, URLs.
#include <gtest/gtest.h>

#include <tuple>

#include "protocol/encoding.h"
#include "protocol/json.h"
#include "protocol/url.h"

namespace kx {
namespace {

TEST(Base64, Rfc4648VectorsRoundTripsAndStrictDecoding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(toString(base64Decode(encoded).value()), plain);
  }
  for (const char* text : {// whitespace and foreign alphabets
                           "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v\r\n", "Zm9v\t", "-_-_", "Zm9v!A==", "Zm9\xc3\xa9",
                           // padding
                           "Zg", "Zg=", "Zg===", "Z===", "====", "Zm8", "Zm9vYg", "Zg==Zg==", "Z=g=", "=Zm9",
                           // stray bits under the padding ("Zg==" and "Zm8=" plus one bit)
                           "Zh==", "Zm9="}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff, 0xbf, 0xfb}), "-_-_-w");
}

TEST(Uuid, FreshVersion4InCanonicalUpperCaseForm) {
  const std::string id = newUuid();
  EXPECT_TRUE(isCanonicalUuid(id) && id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos) << id;
  EXPECT_NE(newUuid(), id);
  for (const char* text : {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "7D444840-9DC0-11D1-B245-5FFDCE74FAD",
                           "7D444840-9DC011-D1-B245-5FFDCE74FAD2", "7D444840-9DC0-11D1-B245-5FFDCE74FAG2"}) {
    EXPECT_FALSE(isCanonicalUuid(text)) << text;
  }
}

TEST(JsonParse, RefusesNestingBeyondTheLimitWherePeersCanSendIt) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::pair<std::string, bool> cases[] = {
      {nested(kMaxJsonDepth, "[", "]"), true},
      {nested(kMaxJsonDepth + 1, "[", "]"), false},
      {nested(1000000, "[", ""), false},  // would exhaust the stack
      {"{\"a\":\"" + nested(1000, "[", "") + "\\\"{\"}", true},  // brackets inside a string do not nest
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(parseJson(text).has_value(), accepted) << text.substr(0, 40);
}

TEST(UrlParser, SplitsEveryComponentAndRefusesMalformedText) {
  auto url = parseUrl("HTTPS://User:Pa%20ss@Support.Example.TEST:8443/api/x?a=1&b=/?#frag/?");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(std::tie(url->scheme, url->user, url->password, url->host, url->port, url->path, url->query, url->fragment),
            std::make_tuple("HTTPS", "User", "Pa%20ss", "support.example.test", 8443, "/api/x", "a=1&b=/?", "frag/?"));
  auto bare = parseUrl("https://localhost");
  EXPECT_FALSE(bare->port || bare->user || bare->password || bare->query || bare->fragment);
  auto empty = parseUrl("https://@h/?#");
  EXPECT_EQ(std::tie(empty->user, empty->path, empty->query, empty->fragment), std::make_tuple("", "/", "", ""));
  EXPECT_FALSE(parseUrl("https://me@h/")->password);
  EXPECT_EQ(parseUrl("https://[FE80::A]:443")->host, "fe80::a");
  const std::pair<const char*, int> ports[] = {{"https://h:0", 0}, {"https://h:65535", 65535}, {"https://h:00443", 443}};
  for (const auto& [text, port] : ports) EXPECT_EQ(parseUrl(text)->port, port);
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

}  // namespace
}  // namespace kx
