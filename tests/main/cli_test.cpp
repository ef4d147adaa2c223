// The command line of the real binary: exit statuses, which stream carries what, and the
// "Error: " report.
#include <gtest/gtest.h>

#include "process.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// One run of the binary and what it must produce; when help_on_stdout is false, stdout must be
// empty, and an empty stderr_contains asserts nothing about stderr, because find("") matches at
// position 0 even in an empty string.
struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  bool help_on_stdout;
  std::string stderr_contains;
};

// Labels failures with the arguments as typed, e.g. {"serve","--port","9090"} gives "serve --port
// 9090"; an empty list gives "(no arguments)" so the label is never blank.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "(no arguments)" : out;
}

TEST(CommandLineTest, ExitStatusesAndStreams) {
  // Status 0 with usage on stdout for every help form, status 2 for usage errors such as an
  // out-of-range port, a non-numeric PORT, extra or unknown words, or a repeated --database-url.
  const std::vector<Case> cases = {
      {{"--help"}, {}, 0, true, ""},
      {{"-h"}, {}, 0, true, ""},
      {{"help"}, {}, 0, true, ""},
      {{"help", "identity"}, {}, 0, true, ""},
      {{"serve", "--help"}, {}, 0, true, ""},
      {{"identity", "--help"}, {}, 0, true, ""},
      {{"identity"}, {}, 2, false, "public-jwk"},
      {{"serve", "--port", "9090"}, {}, 2, false, "--port"},
      {{"migrate", "--database-url", "postgres://x"}, {}, 2, false, "--database-url"},
      {{"--port", "65536"}, {}, 2, false, "--port"},
      {{"--port", "-1"}, {}, 2, false, ""},
      {{"--port=-1"}, {}, 2, false, ""},
      {{}, {{"PORT", "eighty"}}, 2, false, "eighty"},
      {{"serve", "migrate"}, {}, 2, false, "migrate"},
      {{"identity", "public-jwk", "extra"}, {}, 2, false, "extra"},
      {{"launch"}, {}, 2, false, "launch"},
      {{"--database-url", "a", "--database-url", "b", "migrate"}, {}, 2, false, ""},
      {{"help", "launch"}, {}, 2, false, "launch"},
  };
  for (const auto& c : cases) {
    auto run = run_service(c.args, c.env);
    // stderr is printed with a wrong status because the child's own report usually explains it.
    EXPECT_EQ(run.status, c.status) << joined(c.args) << "\n" << run.err;
    if (c.help_on_stdout) {
      EXPECT_NE(run.out.find("Usage:"), std::string::npos) << joined(c.args);
      EXPECT_EQ(run.err, "") << joined(c.args);
    } else {
      EXPECT_EQ(run.out, "") << joined(c.args);
      EXPECT_NE(run.err.find(c.stderr_contains), std::string::npos) << joined(c.args) << "\n" << run.err;
    }
  }
}

// The child's environment holds only PORT and PATH, so every entry point must exit 1 with exactly
// this line and nothing on stdout.
TEST(CommandLineTest, MissingDatabaseUrlIsReportedBeforeAnyConnection) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"migrate"},
                                               std::vector<std::string>{"serve"},
                                               std::vector<std::string>{}}) {
    auto run = run_service(args, {{"PORT", "1"}});
    EXPECT_EQ(run.status, 1) << joined(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: DATABASE_URL is required; see README.md\n") << joined(args);
  }
}

TEST(CommandLineTest, ApiErrorsReportTheirCode) {
  // With DATABASE_URL set but no identity key path in the environment, the failure is reported as
  // the message followed by its code in parentheses.
  auto run = run_service({"identity", "public-jwk"}, {{"DATABASE_URL", "postgres://nowhere/x"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: VOPS_IDENTITY_PRIV_KEY_PATH is required; see README.md. (IDENTITY_KEY_CONFIG_INVALID)\n");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
