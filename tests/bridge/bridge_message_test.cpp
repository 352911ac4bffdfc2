/*
 * Checks how a JSON message from the page becomes either an InvokeRequest or an OpenUrlRequest,
 * given the expected token. Errors fall into three groups that must stay distinct: kCallRefused
 * for a bad token, kUrlRefused for a link that may not be opened, and other text for malformed
 * messages.
 */
#include "bridge/bridge_message.hpp"

#include <gtest/gtest.h>

namespace oxlet {
namespace {

TEST(BridgeMessage, DecodesCallsAndUrls) {
  auto call = parse_bridge_message(R"({"token":"k","cmd":"stop_tunnel","args":{"id":"x"}})", "k");
  ASSERT_TRUE(call.has_value()) << call.error();
  // std::get throws if the message was decoded as the other kind of request, which fails the test.
  auto& invoke = std::get<InvokeRequest>(*call);
  EXPECT_EQ(invoke.cmd, "stop_tunnel");
  EXPECT_EQ(invoke.args.dump(), R"({"id":"x"})");

  // Arguments are passed on as they came; the dispatcher judges their shape.
  auto odd = parse_bridge_message(R"({"token":"k","cmd":"list_shares","args":[1]})", "k");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(std::get<InvokeRequest>(*odd).args.dump(), "[1]");
  auto bare = parse_bridge_message(R"({"token":"k","cmd":"list_shares"})", "k");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<InvokeRequest>(*bare).args.dump(), "{}");

  auto url = parse_bridge_message(R"({"token":"k","openUrl":"https://e.example/"})", "k");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(std::get<OpenUrlRequest>(*url).url, "https://e.example/");
}

TEST(BridgeMessage, RefusesCallsWithoutTheTokenAndMalformedMessages) {
  // The token must be a string equal to "k": missing, differing in case, empty, null and wrapped
  // in an array all give the same error.
  const char* refused[] = {
      R"({"cmd":"stop_tunnel","args":{}})",     R"({"token":"K","cmd":"stop_tunnel"})",
      R"({"token":"","cmd":"stop_tunnel"})",    R"({"token":null,"cmd":"stop_tunnel"})",
      R"({"token":["k"],"cmd":"stop_tunnel"})",
  };
  for (const char* m : refused) {
    auto r = parse_bridge_message(m, "k");
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error(), kCallRefused) << m;
  }
  // Text that is no JSON object must not be reported as a token failure, although it carries no
  // token. The last rows have the right token but no usable cmd or openUrl.
  const char* malformed[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"token":"k"})",
      R"({"token":"k","cmd":7})",
      R"({"token":"k","openUrl":null})",
  };
  for (const char* m : malformed) {
    auto r = parse_bridge_message(m, "k");
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_NE(r.error(), kCallRefused) << m;
  }
}

// Only web links reach the system's opener: any other scheme could start a
// program or open a local file.
TEST(BridgeMessage, OpensOnlyHttpAndHttpsUrls) {
  const char* opened[] = {"https://my.oxlet.dev", "http://127.0.0.1:3000/",
                          "HTTPS://demo.oxlet.dev/files?id=abc&x=%20"};
  for (const char* url : opened) {
    EXPECT_TRUE(is_openable_url(url)) << url;
    // Building the message with Json escapes the newline in one of the URLs below, so the message
    // itself stays valid JSON and only the URL can be refused.
    Json message{{"token", "k"}, {"openUrl", url}};
    auto r = parse_bridge_message(message.dump(), "k");
    ASSERT_TRUE(r.has_value()) << url;
    EXPECT_EQ(std::get<OpenUrlRequest>(*r).url, url);
  }
  const char* refused[] = {"file:///etc/passwd",
                           "javascript:alert(1)",
                           "mailto:a@example.com",
                           "ftp://example.com/",
                           "smb://host/share",
                           "oxlet://localhost/index.html",
                           "x-scheme-handler://run",
                           "httpx://example.com",
                           "//example.com/",
                           "https://",
                           "https:example.com",
                           "https://example.com/a b",
                           "https://example.com/\nSet-Cookie: x",
                           ""};
  for (const char* url : refused) {
    EXPECT_FALSE(is_openable_url(url)) << url;
    Json message{{"token", "k"}, {"openUrl", url}};
    auto r = parse_bridge_message(message.dump(), "k");
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), kUrlRefused) << url;
  }
  // The explicit length keeps the NUL in the view. Without it the view would end after 18
  // characters, at a URL that looks fine.
  EXPECT_FALSE(is_openable_url(std::string_view("https://a.example/\0", 20)));
}

}  // namespace
}  // namespace oxlet
