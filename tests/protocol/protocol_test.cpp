// The protocol's text codings (base64, JSON depth, URLs), the session
// cipher, and the enrollment record with its setup codes. Saving a record is
// tested through the agent's import.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "protocol/encoding.h"
#include "protocol/enrollment_merge.h"
#include "protocol/json.h"
#include "protocol/session_cipher.h"
#include "protocol/url.h"

namespace kx {
namespace {

// ---- text codings ----

TEST(Base64, Rfc4648VectorsRoundTripsAndStrictDecoding) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(toString(base64Decode(encoded).value()), plain);
  }
  // Whitespace, foreign alphabets, bad padding, and stray bits under the padding ("Zg==" and "Zm8=" plus one bit).
  for (const char* text : {"Zm9v\n", " Zm9v", "Zm 9v", "Zm9v\r\n", "Zm9v\t", "-_-_", "Zm9v!A==", "Zm9\xc3\xa9",
                           "Zg", "Zg=", "Zg===", "Z===", "====", "Zm8", "Zm9vYg", "Zg==Zg==", "Z=g=", "=Zm9", "Zh==",
                           "Zm9="}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff, 0xbf, 0xfb}), "-_-_-w");
}

// The service refuses session ids in any other spelling.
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
  auto nested = [](size_t depth, std::string_view close = "]") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "[";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::pair<std::string, bool> cases[] = {
      {nested(kMaxJsonDepth), true}, {nested(kMaxJsonDepth + 1), false},
      {nested(1000000, ""), false},  // would exhaust the stack
      {"[\"\\\"" + nested(1000, "") + "\"]", true},  // brackets in a string, after an escaped quote, do not nest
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
  EXPECT_EQ(parseUrl("https://[FE80::A]:443")->host, "fe80::a");
  const std::pair<const char*, int> ports[] = {{"https://h:0", 0}, {"https://h:65535", 65535},
                                               {"https://h:00443", 443}};
  for (const auto& [text, port] : ports) EXPECT_EQ(parseUrl(text)->port, port);
  for (const char* text : {"", "localhost", "/path", "//host/path", "https:/host", "https:host", "1https://h",
           "ht tps://h", "https://", "https:///path", "https://:443", "https://h:", "https://h:65536", "https://h:-1",
           "https://h:44a", "https://h:123456", "https://h /", "https://h/a b", "https://h/\x01", "https://h\t",
           "https://h/\x7f", "https://h\xc3\xa9/", "https://a@b@h", "https://[::1", "https://[::1]x", "https://[h]",
           "https://h[1]", "https://h/<x>", "https://h?<", "https://h/#a#b", "https://%zz/", "https://h%4/",
           "https://h\\x"}) {
    EXPECT_FALSE(parseUrl(text).has_value()) << text;
  }
}

// ---- keys and the session cipher ----

// RFC 5903 section 8.1 (P-256 ECDH test vector).
constexpr char kPrivateI[] = "yI8B9RDZrD9wopLaojFt5UTpqriv6EBJxiqcV4YtFDM=";
constexpr char kPrivateR[] = "xu+cXXiuASoBEWSss5fOIIhoXY8Gv5vgsoOrRkdr7lM=";
constexpr char kPublicI[] = "BNrQtlOUIhz5sFHh/spXh9CY3+Y3/JC575RdDDdyWBGAUnGgRhzbglLWHxxFb6PlmrH0WzOsz19YOJ4Fd7iZC7M=";
constexpr char kPublicR[] = "BNEt+1KJyNT4Egi3AnA5jDQilpcKC8y3THNvx1VElL9jVvvzyjZswj6BV4VME8WNaqwj8Eatow+DU+dPMwOYcqs=";
constexpr char kSalt[] = "AAECAwQFBgcICQoLDA0ODw==";
constexpr char kSession[] = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";

P256PrivateKey keyFrom(const char* base64) { return *P256PrivateKey::fromRaw(*base64Decode(base64)); }
bool isLibraryError(const Error& e, int64_t code) { return e.domain == "CryptoKit" && e.code == code; }

TEST(P256Key, Rfc5903VectorsRoundTripsAndRefusedScalarsAndPoints) {
  const P256PrivateKey i = keyFrom(kPrivateI);
  EXPECT_EQ(base64Encode(i.publicKeyX963()), kPublicI);
  EXPECT_EQ(base64Encode(keyFrom(kPrivateR).publicKeyX963()), kPublicR);
  EXPECT_EQ(base64Encode(i.raw()), kPrivateI);
  EXPECT_EQ(hexEncode(*i.sharedSecret(*base64Decode(kPublicR))),
            "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  EXPECT_NE(P256PrivateKey::generate().raw(), P256PrivateKey::generate().raw());
  // The group order n is out of range; n - 1 is the largest valid scalar.
  const Bytes order = *base64Decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=");
  Bytes below = order;
  below.back() -= 1;
  EXPECT_TRUE(P256PrivateKey::fromRaw(below).ok());
  for (const Bytes& raw : {order, Bytes(32, 0), Bytes(31, 1)}) EXPECT_FALSE(P256PrivateKey::fromRaw(raw).ok());
  Bytes offCurve = *base64Decode(kPublicI), hybrid = offCurve;
  EXPECT_TRUE(isValidP256PublicKey(offCurve));
  offCurve[64] ^= 1;
  hybrid[0] = 0x07;  // hybrid encoding of the same (odd-Y) point
  EXPECT_FALSE(isValidP256PublicKey(offCurve) || isValidP256PublicKey(hybrid));
}

TEST(SessionCipherDerivation, MatchesIndependentImplementations) {
  // Key and envelope computed with Node's crypto module, the code with Python's hmac, from the RFC 5903 keys.
  // Salt, id and label all enter the key: a change to any of them fails here.
  auto cipher = SessionCipher::create(keyFrom(kPrivateI), kPublicR, kSalt, kSession);
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ(hexEncode(Bytes(cipher->key().begin(), cipher->key().end())),
            "3fc16567dab533b8ac5ad6cf3a4ac7039220a6c644f2b85d0e842a35e197c9f3");
  EXPECT_EQ(openFromBase64(*cipher, "yv66vvrO263eyviIs10Bf2ECp7GuwSGL6wn1/0spFrHKAhuFXZzCw06EYAnWEHLkXGSx"),
            std::optional<std::string>(R"({"type":"ping","seq":1})"));
  EXPECT_EQ(cipher->verificationCode(), "316852");
  EXPECT_EQ(verificationCode(Bytes(32, 24), Bytes(16, 0)), "099100");  // 1105099100: zero-padded
}

TEST(SessionCipherDerivation, MalformedPeerKeyOrSaltIsAnEnvelopeError) {
  Bytes longer = *base64Decode(kPublicR);
  longer.push_back(0);
  const std::pair<std::string, std::string> cases[] = {
      {base64Encode(longer), kSalt}, {std::string(kPublicR) + "\n", kSalt},
      {kPublicR, base64Encode(randomBytes(15))}, {kPublicR, base64Encode(randomBytes(17))},
  };
  for (const auto& [peer, salt] : cases) {
    auto cipher = SessionCipher::create(keyFrom(kPrivateI), peer, salt, kSession);
    ASSERT_FALSE(cipher.ok()) << peer << " " << salt;
    EXPECT_EQ(cipher.error(), makeError("Session encryption", 1, "Invalid session encryption envelope"));
  }
}

SessionCipher testCipher() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return SessionCipher::fromKey(key);
}

TEST(SessionCipherEnvelope, FreshNonceCiphertextAndTagWhereEveryBitFlipTruncationAndExtensionFails) {
  const SessionCipher cipher = testCipher();
  const Bytes envelope = *cipher.encrypt(std::string_view(R"({"seq":7})"));
  const Bytes again = *cipher.encrypt(std::string_view(R"({"seq":7})"));
  ASSERT_EQ(envelope.size(), 9u + 28);
  EXPECT_NE(std::string(envelope.begin() + 12, envelope.begin() + 21), R"({"seq":7})");
  EXPECT_NE(Bytes(envelope.begin(), envelope.begin() + 12), Bytes(again.begin(), again.begin() + 12));
  EXPECT_TRUE(cipher.decrypt(*cipher.encrypt(std::string_view()))->empty());
  for (size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    Bytes flipped = envelope;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto opened = cipher.decrypt(flipped);
    ASSERT_FALSE(opened.ok()) << bit;
    EXPECT_TRUE(isLibraryError(opened.error(), kCryptoAuthenticationFailure)) << bit;
  }
  Bytes extended = envelope;
  extended.push_back(0);
  for (const Bytes& bad : {Bytes(envelope.begin(), envelope.end() - 1), extended, Bytes(28, 0)}) {
    EXPECT_TRUE(isLibraryError(cipher.decrypt(bad).error(), kCryptoAuthenticationFailure)) << bad.size();
  }
  for (size_t n : {0, 1, 12, 27}) {
    EXPECT_TRUE(isLibraryError(cipher.decrypt(Bytes(n, 0)).error(), kCryptoIncorrectParameterSize)) << n;
  }
  EXPECT_EQ(toString(*cipher.decrypt(envelope)), R"({"seq":7})");  // still usable
}

TEST(SessionCipherEnvelope, Base64CarrierIsStrict) {
  const SessionCipher cipher = testCipher();
  const std::string text = *sealToBase64(cipher, R"({"type":"candidate"})");
  EXPECT_EQ(openFromBase64(cipher, text), std::optional<std::string>(R"({"type":"candidate"})"));
  for (const std::string& bad : {text + "\n", text.substr(0, text.size() - 4), std::string()}) {
    EXPECT_EQ(openFromBase64(cipher, bad), std::nullopt) << bad;
  }
  EXPECT_EQ(openFromBase64(SessionCipher::fromKey({}), text), std::nullopt);
}

// ---- the enrollment record ----

using Record = EnrollmentConfiguration;
const EnrollmentConstants kConstants{"https://support.example.test", "support.example.test", "legacy.example"};
constexpr char kService[] = "https://support.example.test";
const std::string kStoredKey = base64Encode(P256PrivateKey::generate().raw());
const std::string kFileKey = base64Encode(P256PrivateKey::generate().raw());
const std::string kFileIdentity = R"(,"installation":"file-inst","device":"fd","key":"fk","capturePrivateKey":")" + kFileKey + "\"";
const Record kStored{kService, "", "old", "stored-inst", "stored-device", "stored-key", kStoredKey};

std::string fileJson(const std::string& url, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","token":"T1","sitesAccess":"S1")" + extra + "}";
}

TEST(EnrollmentRecord, DecodesStringFieldsAndWritesOptionalOnesOnlyWithValue) {
  EXPECT_EQ(*Record::decode(fileJson("u", kFileIdentity + R"(,"extra":[1,{}],"Device":5)")),
            (Record{"u", "T1", "S1", "file-inst", "fd", "fk", kFileKey}));
  EXPECT_EQ(*Record::decode(R"({"url":"u","token":"t","sitesAccess":"","installation":null})"),
            (Record{"u", "t", "", {}, {}, {}, {}}));
  const std::string unread = "The data couldn’t be read because ", format = unread + "it isn’t in the correct format.";
  const std::pair<std::string, std::string> refused[] = {
      {R"({"token":"","sitesAccess":""})", unread + "“url” is missing."},
      {R"({"url":"u","token":5,"sitesAccess":""})", unread + "“token” is not text."},
      {R"({"url":"u","token":"","sitesAccess":"","device":true})", unread + "“device” is not text."},
      {"[]", format}, {"{", format}, {R"({"url":"u","token":"t","sitesAccess":"s"} x)", format},
      {"{\"url\":\"\xff\",\"token\":\"\",\"sitesAccess\":\"\"}", format},
      {fileJson("u", ",\"device\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')), format},
  };
  for (const auto& [text, description] : refused) {
    auto record = Record::decode(text);
    ASSERT_FALSE(record.ok()) << text;
    EXPECT_EQ(record.error(), makeError("Enrollment", 2, description)) << text;
  }
  const Record bare{"https://h", "quote\" back\\ nl\n é", "\u2019", {}, {}, {}, {}};
  for (const Record& record : {bare, kStored}) EXPECT_EQ(*Record::decode(record.encode()), record);
}

TEST(EnrollmentRecord, NamesOnlyTheServiceHostOverHttps) {
  for (const char* url : {"https://support.example.test", "https://support.example.test/", "https://Support.Example.Test",
                          "https://support.example.test:8443/"}) {
    auto validated = Record{url, "", "", {}, {}, {}, {}}.validatedURL(kConstants.serviceHost);
    ASSERT_TRUE(validated.ok()) << url;
    EXPECT_EQ(validated->host, kConstants.serviceHost);
  }
  for (const char* url : {"http://support.example.test", "HTTPS://support.example.test", "https://other.example.test",
                          "https://support.example.test.evil", "https://evil.support.example.test",
                          "https://support.example.test/api", "https://support.example.test//", "https://support.example.test?",
                          "https://support.example.test/?a=b", "https://support.example.test#",
                          "https://user@support.example.test", "https://:pw@support.example.test", "support.example.test", ""}) {
    auto validated = Record{url, "", "", {}, {}, {}, {}}.validatedURL(kConstants.serviceHost);
    ASSERT_FALSE(validated.ok()) << url;
    EXPECT_EQ(validated.error(), makeError("Enrollment", 1, "Invalid support service address.")) << url;
  }
}

TEST(EnrollmentMerge, StoredIdentityWinsForTheSameServiceAndTheFileNamesTheDeviceElsewhere) {
  Record slash = kStored;
  slash.url += "/";  // exact text comparison: another address
  const struct {
    const char* why;
    std::optional<Record> stored;
    std::string file;
    Record expected;
  } cases[] = {
      {"no stored record", {}, fileJson(kService, kFileIdentity), {kService, "T1", "S1", "file-inst", "fd", "fk", kFileKey}},
      {"same service", kStored, fileJson(kService, kFileIdentity),
       {kService, "T1", "S1", "stored-inst", "stored-device", "stored-key", kStoredKey}},
      {"other address", slash, fileJson(kService, R"(,"device":"fd","key":"fk")"),
       {kService, "T1", "S1", "stored-inst", "fd", "fk", kStoredKey}},
      {"retired host", {}, fileJson("https://eu.Legacy.Example/path?x=1", kFileIdentity),
       {kService, "", "", "file-inst", {}, {}, kFileKey}},
      {"retired host, stored names the service", kStored, fileJson("https://legacy.example", R"(,"device":"fd")"),
       {kService, "", "", "stored-inst", "stored-device", "stored-key", kStoredKey}},
  };
  for (const auto& c : cases) {
    auto merged = mergeEnrollment(c.stored, c.file, kConstants);
    ASSERT_TRUE(merged.ok()) << c.why << ": " << merged.error().summary();
    EXPECT_EQ(merged->record, c.expected) << c.why;
    EXPECT_EQ(base64Encode(merged->privateKey.raw()), *c.expected.capturePrivateKey) << c.why;
  }
  auto fresh = mergeEnrollment(std::nullopt, fileJson(kService), kConstants);  // a new installation and key
  EXPECT_TRUE(isCanonicalUuid(*fresh->record.installation));
  EXPECT_EQ(base64Decode(*fresh->record.capturePrivateKey), fresh->privateKey.raw());
}

TEST(SetupCode, TwentyHexDigitsWhateverTheSpacing) {
  for (const char* typed : {"abcd-ef01-2345 6789 0abc", "  ABCDE-F0123-45678-90ABC\n", "abcd\u00a0ef01\u2009 2345\t6789-0abc"}) {
    EXPECT_EQ(normalizeSetupCode(typed), "ABCDEF01234567890ABC") << typed;
  }
  for (const char* typed : {"ABCDEF0123456789ABC", "ABCDEF0123456789ABCDE", "ABCDEF0123456789ABCG", "",
                            "ABCDEF0123456789AB_CD", "ABCDEF0123456789ABC\u00c9", "ABCDEF01234567890ABC\u2013",
                            "ABCDEF0123456789ABC\u0661"}) {
    EXPECT_FALSE(normalizeSetupCode(typed)) << typed;
  }
  EXPECT_EQ(setupCodeRecord("ABCDEF01234567890ABC", kConstants),
            (Record{kService, "ABCDEF01234567890ABC", "", {}, {}, {}, {}}));
}

}  // namespace
}  // namespace kx
