/*
 * Tests signed fetching. VerifyBlob accepts a body only when a base64 signature verifies against
 * one of a list of base64 public keys, and getKelvora fetches a URL from the fixture's HTTP
 * server, returning the body only when one of the configured keys verifies the signature served
 * with it. The RFC 8032 vectors check VerifyBlob directly, and tampered inputs, bad key entries
 * and malformed signature text check its refusals. Fetch cases cover unsigned, tampered,
 * wrong-key, failed-status and oversized bodies, plus refused schemes and cancellation. Failures
 * surface as Error exceptions whose text the tests compare. The last test covers how the
 * feed-service base and URLs are derived from store meta.
 */
#include "workers/signedfetch.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "feeds_fixture.h"
#include "store/schema.h"

namespace brx::workers {
namespace {

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped and empty text
// gives an empty string.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

struct Vector {
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// For each vector the signature verifies, but one extra message byte or a flipped low bit in
// signature byte 10 makes it fail.
TEST(VerifyBlob, RFC8032Vectors) {
  for (const auto& v : kRFC8032) {
    const std::string pub = Base64Encode(Hex(v.pub));
    const std::string msg = Hex(v.msg), sig = Base64Encode(Hex(v.sig));
    EXPECT_TRUE(VerifyBlob(msg, sig, {pub})) << v.pub;
    EXPECT_FALSE(VerifyBlob(msg + "x", sig, {pub})) << "tampered body";
    std::string flipped = Hex(v.sig);
    flipped[10] ^= 1;
    EXPECT_FALSE(VerifyBlob(msg, Base64Encode(flipped), {pub})) << "tampered signature";
  }
  // Any trusted key may have signed; unusable key entries are skipped, not fatal.
  const auto& v = kRFC8032[1];
  // A non-base64 entry and a 31-byte key are skipped rather than aborting, the unrelated key from
  // vector 0 does not match, and the last key verifies. So the full list succeeds, keys[2] alone
  // fails and an empty list fails.
  const std::vector<std::string> keys = {"not base64!", Base64Encode(std::string(31, 'k')),
                                         Base64Encode(Hex(kRFC8032[0].pub)), Base64Encode(Hex(v.pub))};
  EXPECT_TRUE(VerifyBlob(Hex(v.msg), Base64Encode(Hex(v.sig)), keys));
  EXPECT_FALSE(VerifyBlob(Hex(v.msg), Base64Encode(Hex(v.sig)), {keys[2]})) << "another key";
  EXPECT_FALSE(VerifyBlob(Hex(v.msg), Base64Encode(Hex(v.sig)), {})) << "no keys";
}

TEST(VerifyBlob, MalformedSignatureTextIsRefused) {
  const auto& v = kRFC8032[2];
  const std::string pub = Base64Encode(Hex(v.pub)), raw = Hex(v.sig), msg = Hex(v.msg);
  const std::string good = Base64Encode(raw);
  std::string unpadded = good;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Refused: 63 bytes, 65 bytes, non-base64 text, padding stripped, empty text and a leading
  // space. Only the exact padded base64 of the 64-byte signature is accepted.
  for (const std::string& bad : {Base64Encode(raw.substr(0, 63)), Base64Encode(raw + "x"), std::string("%%%%"), unpadded,
                                 std::string(""), " " + good})
    EXPECT_FALSE(VerifyBlob(msg, bad, {pub})) << bad;
  EXPECT_TRUE(VerifyBlob(msg, good, {pub}));
  // The built-in key list has two entries, each decoding to 32 bytes; value_or("") turns an
  // undecodable key into size 0 so it fails the check.
  EXPECT_EQ(TrustedPubKeys().size(), 2u);
  for (const auto& k : TrustedPubKeys()) EXPECT_EQ(Base64Decode(k).value_or("").size(), 32u) << k;
}

class SignedFetchTest : public testing::FeedsTest {
 protected:
  // Some key other than key_ is listed first, so verification has to go past a non-matching key.
  // cap sets maxBody, and the rejection text becomes the thrown error's message.
  SignedFetch Opts(size_t cap = 1024) {
    SignedFetch o;
    o.maxBody = cap;
    o.rejection = "rejected!";
    o.keys = {other_.PublicB64(), key_.PublicB64()};
    o.timeout = std::chrono::seconds(5);
    return o;
  }
  // Turns a thrown Error into "error: <message>", so each outcome can be compared as one string.
  std::string Fetch(const std::string& path, size_t cap = 1024) {
    try {
      return getKelvora(Ctx{}, srv_.URL(path), Opts(cap));
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  }
};

// A failed status is reported as "http N" even when the body is correctly signed. A 1024-byte body
// passes at a cap of 1024, but 1025 bytes is rejected rather than cut to fit. "/wrongkey" is
// signed by a key not in the list, and "/short" carries only 63 signature bytes.
TEST_F(SignedFetchTest, OnlySignedBodiesComeThrough) {
  const std::string body = "||a.example^\n";
  ServeSigned("/good", body);
  Serve("/unsigned", {200, body, ""});
  Serve("/tampered", {200, body + "||b.example^\n", key_.SignB64(body)});
  Serve("/wrongkey", {200, body, testing::TestKey().SignB64(body)});
  Serve("/short", {200, body, Base64Encode(std::string(63, 's'))});
  Serve("/failing", {500, body, key_.SignB64(body)});
  const std::string exact(1024, 'x'), over(1025, 'x');
  ServeSigned("/exact", exact);
  ServeSigned("/over", over);
  EXPECT_EQ(Fetch("/good"), body);
  EXPECT_EQ(Fetch("/unsigned"), "error: rejected!");
  EXPECT_EQ(Fetch("/tampered"), "error: rejected!");
  EXPECT_EQ(Fetch("/wrongkey"), "error: rejected!");
  EXPECT_EQ(Fetch("/short"), "error: rejected!");
  EXPECT_EQ(Fetch("/failing"), "error: http 500");
  EXPECT_EQ(Fetch("/missing"), "error: http 404");
  EXPECT_EQ(Fetch("/exact"), exact);
  EXPECT_EQ(Fetch("/over"), "error: rejected!") << "a body cut at the cap must not pass";
}

// file and ftp URLs throw, as does a refused connection to loopback port 1. A stop token already
// requested makes even a good path throw.
TEST_F(SignedFetchTest, TransportErrorsAndRefusedSchemes) {
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                std::string("http://127.0.0.1:1/x")}) {
    EXPECT_THROW(getKelvora(Ctx{}, url, Opts()), Error) << url;
  }
  std::stop_source stop;
  stop.request_stop();
  ServeSigned("/good", "||a.example^\n");
  EXPECT_THROW(getKelvora(Ctx(stop.get_token()), srv_.URL("/good"), Opts()), Error) << "cancelled";
}

// An unset or empty kelvora_url falls back to the default base, and trailing slashes are trimmed
// so "//" still joins with one. FeedServiceURL replaces the default base at the front of a URL
// with the given base, and returns "" for a URL not under the default base.
TEST_F(SignedFetchTest, FeedServiceAddress) {
  EXPECT_EQ(FeedServiceBase(*st_), std::string(store::kDefaultFeedServiceBase));
  st_->SetMeta("kelvora_url", "");
  EXPECT_EQ(FeedServiceBase(*st_), std::string(store::kDefaultFeedServiceBase));
  const std::string url = std::string(store::kDefaultFeedServiceBase) + "/kelvora/dns/feeds/easylist.txt";
  st_->SetMeta("kelvora_url", "http://10.0.0.9:8080//");
  EXPECT_EQ(FeedServiceURL(FeedServiceBase(*st_), url), "http://10.0.0.9:8080/kelvora/dns/feeds/easylist.txt");
  EXPECT_EQ(FeedServiceURL("http://10.0.0.9:8080", url), FeedServiceURL("http://10.0.0.9:8080/", url));
  EXPECT_EQ(FeedServiceURL("http://x", "https://other.example/list.txt"), "");
}

}  // namespace
}  // namespace brx::workers
