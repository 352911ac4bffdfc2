/*
 * Checks the page files built into the program against the page/ folder they come from, and the
 * rules for serving them. Request paths are resolved through a lookup callback, first over a
 * made-up set of names and then over the carried files. The carried bodies are compared with the
 * source tree, where main.js first gets the same domain substitution as in the build. Script
 * digests are recomputed with an outside tool, and the content security policy must name each of
 * them. Several tests need the source checkout, and some also git or openssl on the path.
 */
#include "page_bundle/page_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "page_bundle/page_pack.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

const fs::path kPageDir = fs::path(OXLET_SOURCE_DIR) / "page";

// Standard output of a shell command, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the shell's wait status, which is 0 only after a normal exit with code 0. Output
  // collected before a failure is dropped.
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The files of page/ as the build carries them: relative paths, dot files left out.
std::set<std::string> source_page_files() {
  std::set<std::string> files;
  // Iterating over a missing folder would throw, so a missing page/ counts as an empty set.
  if (!fs::exists(kPageDir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(kPageDir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(kPageDir).generic_string();
    // The first test catches a dot name at the top, the second one at any depth, folders included:
    // "assets/.cache/x" is left out because of "/.".
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
    files.insert(rel);
  }
  return files;
}

TEST(PageFiles, RequestPathsResolveToCarriedFiles) {
  // std::less<> lets `contains` take a string_view without building a string for each lookup.
  const std::set<std::string, std::less<>> carried = {
      "index.html", "main.js",         "styles.css",     "assets/logo-white.png",
      "about.html", "docs/index.html", "about.html.html"};
  auto exists = [&](std::string_view p) { return carried.contains(p); };
  // Query and fragment are cut off first, then at most one "/" at each end. "/docs/?q=1" thus
  // becomes "docs"; neither "docs" nor "docs.html" is carried, so "docs/index.html" is the answer.
  // Names are case-sensitive and percent escapes are not decoded, which sends "/Main.js" and
  // "/main.js%3F" to index.html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", "index.html"},
      {"/?tab=files", "index.html"},
      {"#top", "index.html"},
      {"/index.html", "index.html"},
      {"/main.js", "main.js"},
      {"main.js", "main.js"},
      {"/main.js?v=3", "main.js"},
      {"/main.js#x?y", "main.js"},
      {"/styles.css?x#y", "styles.css"},
      {"/assets/logo-white.png", "assets/logo-white.png"},
      {"/assets/logo-white.png/", "assets/logo-white.png"},
      {"/about", "about.html"},
      {"/about/", "about.html"},
      {"/about.html", "about.html"},  // the file itself before its ".html" twin
      {"/docs", "docs/index.html"},
      {"/docs/?q=1", "docs/index.html"},
      {"/nothing", "index.html"},
      {"/assets", "index.html"},
      {"/Main.js", "index.html"},
      {"//main.js", "index.html"},   // one leading "/" goes, not two
      {"/main.js//", "index.html"},  // one trailing "/" goes, not two
      {"/main.js%3F", "index.html"},
  };
  for (const auto& [request, file] : cases) {
    EXPECT_EQ(resolve_page_path(request, exists), file) << "request " << request;
  }

  // Refusing every name shows the whole search order. The final index.html is not among the names
  // tried, so the fallback does not depend on the callback.
  std::vector<std::string> tried;
  resolve_page_path("/x?y", [&](std::string_view p) {
    tried.emplace_back(p);
    return false;
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"x", "x.html", "x/index.html"}));
}

TEST(PageFiles, ContentTypeFollowsTheExtension) {
  // The last extension decides, in either letter case: "archive.tar.gz" is judged by "gz", which
  // has no type of its own here. An unknown, missing or empty extension gives the general binary
  // type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html"},
      {"a/b.HTM", "text/html"},
      {"styles.css", "text/css"},
      {"main.js", "text/javascript"},
      {"build-info.js", "text/javascript"},
      {"x.mjs", "text/javascript"},
      {"data.json", "application/json"},
      {"assets/logo-white.png", "image/png"},
      {"assets/LOGO.PNG", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"photo.jpeg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},  // a dot in a folder is no extension
      {"file.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page_content_type(path), type) << path;
}

// What the window gets is page/ byte for byte, main.js after the build wrote
// the configured service domain into it.
TEST(PageFiles, CarriedFilesAreThePageFolder) {
  const std::set<std::string> source = source_page_files();
  std::set<std::string> carried;
  for (std::string_view p : carried_page_paths()) {
    // The build makes the stamp, so it has no counterpart in page/ and would upset the comparison
    // of the two sets.
    if (p != "build-info.js") carried.emplace(p);
  }
  EXPECT_EQ(carried, source) << "rebuild after page/ changed";

  for (const std::string& rel : source) {
    SCOPED_TRACE(rel);
    std::string expected = test::read_file(kPageDir / rel);
    // The carried copy has the configured domain in it. The same substitution is applied to the
    // source text, so a build with another domain still compares equal.
    if (rel == "main.js") {
      auto substituted =
          set_server_domain(expected, OXLET_PAGE_COMMITTED_DOMAIN, OXLET_SERVICE_DOMAIN);
      ASSERT_TRUE(substituted) << substituted.error();
      expected = *substituted;
    }
    // The query must not change which file is found.
    PageFile page = resolve_page_file("/" + rel + "?cache=1");
    // Comparing inside EXPECT_TRUE makes a mismatch print the two sizes and not whole files,
    // images among them.
    EXPECT_TRUE(page.body == expected)
        << "carried " << page.body.size() << " bytes, page/ has " << expected.size();
    EXPECT_EQ(page.content_type, page_content_type(rel));
  }

  // Whatever names nothing gets index.html.
  PageFile fallback = resolve_page_file("/no/such/page");
  EXPECT_EQ(fallback.content_type, "text/html");
  if (source.contains("index.html")) {
    EXPECT_TRUE(fallback.body == test::read_file(kPageDir / "index.html"));
  }
  // Looking up a carried file by name has no fallback, unlike resolving a request.
  EXPECT_EQ(carried_page_file("no-such-file.js"), std::nullopt);
}

TEST(PageFiles, BuildStampIsCarriedFromTheCheckout) {
  auto body = carried_page_file("build-info.js");
  // This fails when the source folder has no commit to name, and also when git cannot be run. In
  // both cases the build must carry no stamp.
  if (!run("git -C '" + std::string(OXLET_SOURCE_DIR) + "' rev-parse -q --verify HEAD")) {
    EXPECT_EQ(body, std::nullopt) << "a build outside git carries no stamp";
    return;
  }
  ASSERT_TRUE(body.has_value());
  static const std::regex kStamp(
      R"(export const BUILD = \{ commit: "[0-9a-f]{7}", builtAt: "\d{4}-\d\d-\d\d \d\d:\d\d" \};\n)");
  // regex_match must cover the whole body, so text before or after the one export line fails as
  // well.
  EXPECT_TRUE(std::regex_match(*body, kStamp)) << *body;
  EXPECT_EQ(resolve_page_file("/build-info.js").content_type, "text/javascript");
  // A stamp in page/ would also break the folder comparison, which leaves that name out of the
  // carried set only.
  EXPECT_FALSE(fs::exists(kPageDir / "build-info.js")) << "the stamp belongs in the build tree";
}

// Checked with openssl, not with the library the build digests with.
TEST(PageFiles, ScriptDigestsAreThoseOfTheCarriedScripts) {
  // The command prints nothing, but success still gives an optional that holds an empty string,
  // and that counts as true.
  ASSERT_TRUE(run("command -v openssl >/dev/null")) << "openssl is needed to check digests";
  test::Sandbox sandbox;
  std::vector<std::string> expected;
  for (std::string_view path : carried_page_paths()) {
    // Digests are expected for scripts at the top level only; a ".js" file in a subfolder is
    // passed over.
    if (path.find('/') != std::string_view::npos || !path.ends_with(".js")) continue;
    fs::path copy = sandbox.write(path, *carried_page_file(path));
    // With -w0 base64 adds no line breaks, so the output fits between the quotes as it is.
    auto digest = run("openssl dgst -sha256 -binary '" + copy.string() + "' | base64 -w0");
    ASSERT_TRUE(digest.has_value());
    expected.push_back("'sha256-" + *digest + "'");
  }
  std::vector<std::string> got(page_script_digests().begin(), page_script_digests().end());
  // Sorted on both sides, because the order of the digests is not part of the check.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // Two empty lists would compare equal, so a page with a main.js must yield at least one digest.
  if (source_page_files().contains("main.js")) {
    EXPECT_GE(got.size(), 1u);
  }
}

TEST(PageFiles, PolicyAllowsOnlyThePagesScriptsAndTheApi) {
  const std::string_view digests[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(content_security_policy("https://my.example.com", digests),
            "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self'; "
            "img-src 'self'; connect-src https://my.example.com; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'");

  // This build's: every carried script's digest, the service's API origin.
  const std::string& policy = page_policy();
  for (std::string_view digest : page_script_digests()) {
    // The leading space makes sure that the digest stands as a source of its own in the list.
    EXPECT_NE(policy.find(std::string(" ") + std::string(digest)), std::string::npos) << digest;
  }
  // The "; " before and the ";" after the origin make it the only source in connect-src.
  EXPECT_NE(policy.find("; connect-src https://my." OXLET_SERVICE_DOMAIN ";"), std::string::npos)
      << policy;
  // One search covers 'unsafe-inline', 'unsafe-eval' and the other keywords of that kind.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(PageFiles, CspSourceOfKnownVectors) {
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(PageFiles, ServiceDomainIsWrittenIntoMainJs) {
  const std::string js =
      "import { fit } from \"./window-height.js\";\n"
      "const SERVER_DOMAIN = \"oxlet.dev\";\n"
      "const API = `https://api.${SERVER_DOMAIN}`;\n";
  // Builds the expected script with only the domain literal replaced, so a change anywhere else in
  // the text fails the comparison.
  auto with = [&](std::string_view literal) {
    return "import { fit } from \"./window-height.js\";\n"
           "const SERVER_DOMAIN = " +
           std::string(literal) + ";\nconst API = `https://api.${SERVER_DOMAIN}`;\n";
  };
  EXPECT_EQ(set_server_domain(js, "oxlet.dev", "oxlet.dev"), js);
  // When the wanted domain is the committed one the text comes back as it is, even without the
  // line that a real replacement needs.
  EXPECT_EQ(set_server_domain("no line at all", "oxlet.dev", "oxlet.dev"), "no line at all");
  EXPECT_EQ(set_server_domain(js, "oxlet.dev", "tunnels.example.com"),
            with("\"tunnels.example.com\""));
  // JSON-encoded: nothing in the domain can end the literal or the script.
  EXPECT_EQ(set_server_domain(js, "oxlet.dev", "a\"b\\c</script>\n.рф"),
            with(R"("a\"b\\c</script>\n.\u0440\u0444")"));

  // The line must appear exactly as committed and exactly once: other quotes, missing spaces, no
  // line and two lines are all refused. The last row has a good script but a domain that is not
  // valid UTF-8 and so cannot be JSON-encoded.
  const std::pair<std::string, std::string> refused[] = {
      {"const SERVER_DOMAIN = 'oxlet.dev';\n", "example.com"},
      {"const SERVER_DOMAIN=\"oxlet.dev\";\n", "example.com"},
      {"", "example.com"},
      {js + js, "example.com"},
      {js, "bad\xff"},
  };
  for (const auto& [source, domain] : refused) {
    auto r = set_server_domain(source, "oxlet.dev", domain);
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().find("main.js"), std::string::npos) << r.error();
  }
  // The error quotes the line that was looked for, so whoever edited main.js can see what to
  // restore.
  EXPECT_NE(set_server_domain("", "oxlet.dev", "x.org")
                .error()
                .find("const SERVER_DOMAIN = \"oxlet.dev\";"),
            std::string::npos);
}

}  // namespace
}  // namespace oxlet
