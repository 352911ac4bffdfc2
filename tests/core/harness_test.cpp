// oxlet-harness end to end: the real dispatcher over standard input and output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/json.hpp"
#include "support/harness_client.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// Drives the real oxlet-harness program as a child process and checks what it answers. A request
// is one line of JSON on standard input, and its answer is one line on standard output that
// carries the request's id with either ok or err. HOME and XDG_DATA_HOME point into a sandbox, so
// whatever the commands write can be checked there afterwards. The first three tests hand over the
// whole input at once and read the answers after the program has ended; the last one keeps the
// program running, because it inspects its threads through /proc.
struct Run {
  test::ProcessResult result;
  std::vector<Json> lines;
};

Run run_harness(const test::Sandbox& sb, const std::string& input) {
  test::ProcessOptions opts;
  opts.input = input;
  opts.env = {{"HOME", (sb / "home").string()}, {"XDG_DATA_HOME", (sb / "xdg").string()}};
  Run run{test::run_process({std::string(OXLET_TEST_BIN_DIR) + "/oxlet-harness"}, opts), {}};
  std::istringstream out(run.result.out);
  for (std::string line; std::getline(out, line);) run.lines.push_back(Json::parse(line));
  return run;
}

TEST(Harness, AuthtokenCommandsEndToEnd) {
  test::Sandbox sb;
  // The third request has a string id and no args, and the second carries an extra argument x;
  // neither is a reason to refuse.
  auto run = run_harness(sb, R"({"id":1,"cmd":"load_authtoken","args":{}}
{"id":2,"cmd":"save_authtoken","args":{"domain":"example.com","authtoken":"секрет","x":[]}}
{"id":"three","cmd":"load_authtoken"}
{"id":4,"cmd":"clear_authtoken","args":{}}
{"id":5,"cmd":"load_authtoken","args":{}}
)");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  std::vector<std::string> got;
  for (const Json& l : run.lines) got.push_back(l.dump());
  // Comparing the dumped text also fixes the order of the keys: id before ok, domain before
  // authtoken.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":1,"ok":null})",
                     R"({"id":2,"ok":null})",
                     R"({"id":"three","ok":{"domain":"example.com","authtoken":"секрет"}})",
                     R"({"id":4,"ok":null})",
                     R"({"id":5,"ok":null})",
                 }));
  // XDG_DATA_HOME was absolute, so HOME was never used.
  EXPECT_TRUE(fs::exists(sb / "xdg" / OXLET_APP_ID));
  EXPECT_FALSE(fs::exists(sb / "home"));
}

TEST(Harness, RefusalsAnswerAndTheHarnessGoesOn) {
  test::Sandbox sb;
  // Seven requests to refuse and then a good one, which shows that the harness still answers after
  // every kind of refusal. The first two offer no id to echo.
  auto run = run_harness(sb, R"(not json
[1,2]
{"id":1,"cmd":"save_authtoken","args":{"domain":"d"}}
{"id":2,"cmd":"save_authtoken","args":{"domain":null,"authtoken":"t"}}
{"id":3,"cmd":"save_authtoken","args":{"domain":"d","authtoken":7}}
{"id":4,"cmd":"no_such_command","args":{}}
{"id":5,"args":{}}
{"id":6,"cmd":"load_authtoken","args":{}}
)");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  // One answer for each request, refused or not. The indexes below rely on it.
  ASSERT_EQ(run.lines.size(), 8u) << run.result.out;
  EXPECT_TRUE(run.lines[0]["id"].is_null());
  EXPECT_TRUE(run.lines[1]["id"].is_null());
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(run.lines[i].contains("err")) << run.lines[i].dump();
  }
  auto err = [&](int i) { return run.lines[i]["err"].get<std::string>(); };
  // Answer i belongs to id i - 1, as two lines without an id come first. A missing argument, a
  // null and a number in place of text are each refused by the argument's name.
  EXPECT_NE(err(2).find("аргумент authtoken "), std::string::npos);
  EXPECT_NE(err(3).find("аргумент domain "), std::string::npos);
  EXPECT_NE(err(4).find("аргумент authtoken "), std::string::npos);
  for (int i = 2; i <= 4; ++i) EXPECT_NE(err(i).find("save_authtoken"), std::string::npos);
  EXPECT_NE(err(5).find("no_such_command"), std::string::npos);
  EXPECT_EQ(run.lines[7].dump(), R"({"id":6,"ok":null})");  // nothing was saved
  // Neither a refused save nor a load creates the data directory.
  EXPECT_FALSE(fs::exists(sb / "xdg"));
}

TEST(Harness, ReportsFileErrorsAsText) {
  test::Sandbox sb;
  fs::create_directories(sb / "xdg" / OXLET_APP_ID);
  // The file is valid JSON but lacks the domain, so the load itself fails; that becomes an err
  // answer and the exit code stays 0.
  sb.write(std::string("xdg/") + OXLET_APP_ID + "/auth.json", R"({"authtoken":"t"})");
  auto run = run_harness(sb, "{\"id\":1,\"cmd\":\"load_authtoken\",\"args\":{}}\n");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["err"], "missing field `domain`");
}

// The process keeps the program's name, so ps, top, pidof and pkill find it;
// each of our threads is named after its role. An unnamed thread would carry
// the program's name too, so only the main thread may.
TEST(Harness, TheProcessKeepsItsNameAndThreadsTheirRoles) {
  test::Sandbox sb;
  test::HarnessClient harness{
      {{"HOME", (sb / "home").string()}, {"XDG_DATA_HOME", (sb / "xdg").string()}}};
  // A tunnel start runs on the task pool, spawns from the command pool
  // through the spawner thread.
  Json answer = harness.call("start_tunnel", Json{{"id", "t1"},
                                                  {"domain", "example.com"},
                                                  {"authtoken", "exit=0"},
                                                  {"subdomain", "demo"},
                                                  {"localPort", 3000}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  // Linux keeps at most 15 characters of a thread's name in comm; the names compared here are all
  // shorter, so they are read whole.
  auto comm = [](const fs::path& dir) {
    std::ifstream in(dir / "comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  const fs::path proc = "/proc/" + std::to_string(harness.pid());
  EXPECT_EQ(comm(proc), "oxlet-harness");

  std::map<std::string, int> threads;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    const std::string name = comm(task.path());
    // The main thread's id equals the process id, so its entry under task has the same name as the
    // process's directory.
    if (task.path().filename() == proc.filename()) {
      EXPECT_EQ(name, "oxlet-harness") << "the main thread";
    } else {
      ++threads[name];
    }
  }
  // Looked up with count because operator[] would insert the name with a zero, and the loop over
  // all names below would then fail on it.
  EXPECT_EQ(threads.count("oxlet-harness"), 0u) << "a thread of ours without a role";
  EXPECT_GE(threads["task-pool"], 2);
  EXPECT_GE(threads["command-pool"], 1);
  EXPECT_EQ(threads["spawner"], 1);
  for (const auto& [name, count] : threads) {
    EXPECT_TRUE(name == "task-pool" || name == "blocking-pool" || name == "command-pool" ||
                name == "in-order" || name == "spawner")
        << name << " x" << count;
  }
  // The reads from /proc need a live process, so the harness is ended last.
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace oxlet
