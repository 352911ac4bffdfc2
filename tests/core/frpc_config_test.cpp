/*
 * Checks the TOML configuration written for a tunnel or a share, from its exact text to the file
 * on disk. The first tests compare the output of render_frpc_config directly, including how
 * special characters are escaped. The others call write_frpc_config in a sandbox directory and
 * look at the returned path, the content, the permissions and the errors. For awkward values
 * python3 parses the written file with tomllib and compares the result with the input, so that
 * test needs a python3 on the PATH that has this module.
 */
#include "core/frpc_config.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "support/sandbox.hpp"

// POSIX leaves this for the program to declare; posix_spawnp below hands it to the child as its
// environment.
extern char** environ;

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Sandbox;

FrpcConfig demo(bool share_proxy) {
  return {.domain = "oxlet.dev",
          .authtoken = "tok-123",
          .subdomain = "demo",
          .local_port = 3000,
          .share_proxy = share_proxy};
}

TEST(RenderFrpcConfig, TunnelFileHasNineLines) {
  EXPECT_EQ(render_frpc_config(demo(false)),
            "serverAddr = \"oxlet.dev\"\n"
            "serverPort = 7000\n"
            "metadatas.authtoken = \"tok-123\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"gui-demo\"\n"
            "type = \"http\"\n"
            "localPort = 3000\n"
            "subdomain = \"demo\"\n");
}

// Against the tunnel file, a share changes the proxy name prefix to "gui-share-" and adds the
// locations line at the end.
TEST(RenderFrpcConfig, ShareProxyFileHasTenLines) {
  FrpcConfig c = demo(true);
  c.local_port = 65535;
  EXPECT_EQ(render_frpc_config(c),
            "serverAddr = \"oxlet.dev\"\n"
            "serverPort = 7000\n"
            "metadatas.authtoken = \"tok-123\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"gui-share-demo\"\n"
            "type = \"http\"\n"
            "localPort = 65535\n"
            "subdomain = \"demo\"\n"
            "locations = [\"/files\"]\n");
}

TEST(RenderFrpcConfig, EscapesQuotesBackslashesControlsAndBraces) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", R"(a\"b)"},
      {"a\\b", R"(a\\b)"},
      {"a\nb\r", R"(a\u000Ab\u000D)"},
      {std::string("\0\x01\x08\x1f", 4), R"(\u0000\u0001\u0008\u001F)"},
      {"\x7f", R"(\u007F)"},
      {"a\tb", "a\tb"},  // tab is allowed in a basic string
      {"{{ .Envs.HOME }}", R"(\u007B\u007B .Envs.HOME }})"},
      {"Привет-ёж", "Привет-ёж"},
  };
  for (const auto& [value, escaped] : cases) {
    // The same value goes into three fields but is looked for in four places, because the
    // subdomain also forms the end of the proxy name.
    FrpcConfig c = demo(false);
    c.domain = value;
    c.authtoken = value;
    c.subdomain = value;
    const std::string text = render_frpc_config(c);
    EXPECT_TRUE(text.starts_with("serverAddr = \"" + escaped + "\"\n")) << text;
    EXPECT_NE(text.find("metadatas.authtoken = \"" + escaped + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("name = \"gui-" + escaped + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("subdomain = \"" + escaped + "\"\n"), std::string::npos);
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes have to be unsigned: as a signed char, a byte from 0x80 up would be negative and so
  // would the index c >> 4. A newline, 0x0a, gives "0a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs python3 with `args` and returns its exit status (-1 when it did not run).
int run_python(const std::vector<std::string>& args) {
  // posix_spawnp wants pointers to non-const char but does not change the strings. They point into
  // `args`, which outlives the call, and the list has to end with a null pointer.
  std::vector<char*> argv{const_cast<char*>("python3")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; giving up then would leave
  // `status` unset and the child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and counts as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the file with a real TOML parser and compares every value with the
// expected one, passed as hex so no quoting stands in the way.
constexpr char kCheckScript[] = R"(import sys, tomllib
cfg, expected = sys.argv[1], sys.argv[2]
domain, token, sub, port, share = open(expected).read().split("\n")
dec = lambda h: bytes.fromhex(h).decode("utf-8")
proxy = {"name": ("gui-share-" if share == "1" else "gui-") + dec(sub), "type": "http",
         "localPort": int(port), "subdomain": dec(sub)}
if share == "1":
    proxy["locations"] = ["/files"]
want = {"serverAddr": dec(domain), "serverPort": 7000,
        "metadatas": {"authtoken": dec(token)}, "proxies": [proxy]}
with open(cfg, "rb") as f:
    got = tomllib.load(f)
if got != want:
    print("got: ", ascii(got), "\nwant:", ascii(want), file=sys.stderr)
    sys.exit(1)
)";

TEST(WriteFrpcConfig, HostileValuesReadBackUnchangedWithToml) {
  Sandbox box;
  const fs::path script = box.write("check.py", kCheckScript);
  // Mixes quotes, backslashes, control characters, template braces and Cyrillic in the text
  // fields, once as a tunnel and once as a share with port 0. The explicit length of 21 keeps the
  // NUL and the four characters after it in the token.
  const FrpcConfig cases[] = {
      {.domain = "a\"b\\c\nd\x01\x7f{{ .Envs.HOME }}\tПривет",
       .authtoken = std::string("{{ env \"HOME\" }}\0\x1f\r\\\"", 21),
       .subdomain = "demo",
       .local_port = 3000,
       .share_proxy = false},
      {.domain = "сервис.рф",
       .authtoken = "t{\x7f\n\t\"\\{{",
       .subdomain = "{{x}}\x01\"ё",
       .local_port = 0,
       .share_proxy = true},
  };
  int n = 0;
  for (const FrpcConfig& c : cases) {
    const std::string id = "case-" + std::to_string(n++);
    SCOPED_TRACE(id);
    auto path = write_frpc_config(box.path(), id, c);
    ASSERT_TRUE(path.has_value()) << path.error();
    // The format has no brace of its own, so a single '{' in the file would have come from a value
    // left unescaped.
    EXPECT_EQ(read_file(*path).find('{'), std::string::npos);
    // Five lines in the order the script unpacks them: domain, token, subdomain, port, share flag.
    // Hex also keeps newlines inside the values from adding lines, and there is no final newline
    // because the split must give exactly five parts.
    const fs::path expected = box.write(
        id + ".expected", hex(c.domain) + "\n" + hex(c.authtoken) + "\n" + hex(c.subdomain) + "\n" +
                              std::to_string(c.local_port) + "\n" + (c.share_proxy ? "1" : "0"));
    // A mismatch or a Python error gives a status other than 0, and a python3 that cannot be
    // started gives -1, so a missing interpreter fails the test instead of skipping it.
    EXPECT_EQ(run_python({script.string(), path->string(), expected.string()}), 0);
  }
}

TEST(WriteFrpcConfig, CreatesDirectoryAndPrivateFile) {
  Sandbox box;
  // None of the three levels exists yet, so the call has to create the parents as well.
  const fs::path dir = box / "a/b/data";
  auto path = write_frpc_config(dir, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", demo(false));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir / "tunnel-1b4e28ba-2fa1-11d2-883f-0016d3cca427.toml");
  EXPECT_EQ(read_file(*path), render_frpc_config(demo(false)));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. 0600 lets the owner
  // alone read and write the file, which holds the authtoken.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFrpcConfig, ReturnsAbsolutePathForRelativeDirectory) {
  Sandbox box;
  // The current directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  const fs::path old = fs::current_path();
  fs::current_path(box.path());
  auto path = write_frpc_config("rel", "t", demo(false));
  fs::current_path(old);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  // The sandbox path may contain symbolic links while the current directory is reported with them
  // resolved, hence canonical() on the expected side.
  EXPECT_EQ(*path, fs::canonical(box.path()) / "rel/tunnel-t.toml");
}

TEST(WriteFrpcConfig, SecondWriteReplacesTheSameFile) {
  Sandbox box;
  auto first = write_frpc_config(box.path(), "share-demo-0", demo(true));
  FrpcConfig changed = demo(true);
  changed.local_port = 4000;
  auto second = write_frpc_config(box.path(), "share-demo-0", changed);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_file(*second), render_frpc_config(changed));
  // Lists the directory to show that the rewrite left no second file, such as a temporary one,
  // next to the configuration.
  std::vector<fs::path> entries(fs::directory_iterator(box.path()), fs::directory_iterator());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], *second);
}

TEST(WriteFrpcConfig, DirectoryUnderAFileGivesTheSystemText) {
  Sandbox box;
  // A regular file stands where a parent directory is needed, so creating "data" below it fails
  // with ENOTDIR.
  const fs::path file = box.write("plain", "x");
  auto path = write_frpc_config(file / "data", "t", demo(false));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), os_error_text(ENOTDIR));
}

TEST(WriteFrpcConfig, NonUtf8PathIsRefusedBeforeWriting) {
  Sandbox box;
  // The byte 0xff cannot occur in UTF-8, yet Linux accepts it in file names, so the refusal has to
  // come from the code and not the file system. The last check shows that it comes before the
  // directory is created.
  const fs::path dir = box / "bad\xff";
  auto path = write_frpc_config(dir, "t", demo(false));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "bad config path");
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace oxlet
