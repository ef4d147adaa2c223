// The dump tool's environment: the connection of the service URL with the vop's own login,
// nothing inherited but PATH, TLS settings passed on, and any other URL parameter refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "store/dump_tool.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

// The entries are compared after sorting, so their order does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each case lists the entries that come from the service URL. The user and password in the URL are
// always replaced by the vop's login.
TEST(DumpEnvironment, CarriesTheConnectionWithTheVopsLogin) {
  const Database login{"vop_abc", "vop_abc", "s3cret"};
  const std::string path = std::string("PATH=") + std::getenv("PATH");
  struct Case {
    std::string url;
    std::vector<std::string> env;
  };
  // The cases cover a full URI, a URI without port or database (5432 and postgres are filled in),
  // an IPv6 host with percent-decoded TLS files, and key=value text. A missing sslmode becomes
  // prefer.
  const std::vector<Case> cases = {
      {"postgres://service:pw@127.0.0.1:5433/vops",
       {"PGHOST=127.0.0.1", "PGPORT=5433", "PGDATABASE=vops", "PGSSLMODE=prefer"}},
      {"postgresql://service@localhost",
       {"PGHOST=localhost", "PGPORT=5432", "PGDATABASE=postgres", "PGSSLMODE=prefer"}},
      {"postgres://service:pw@[::1]:6000/d?sslmode=verify-full&sslrootcert=%2Froot%20ca.crt"
       "&sslcert=c.crt&sslkey=c.key",
       {"PGHOST=::1", "PGPORT=6000", "PGDATABASE=d", "PGSSLMODE=verify-full",
        "PGSSLROOTCERT=/root ca.crt", "PGSSLCERT=c.crt", "PGSSLKEY=c.key"}},
      {"host=/run/pg port=7000 dbname=x user=service password=pw sslmode=disable",
       {"PGHOST=/run/pg", "PGPORT=7000", "PGDATABASE=x", "PGSSLMODE=disable"}},
  };
  for (const auto& c : cases) {
    auto env = dump_environment(db::ConnectOptions(c.url), login);
    ASSERT_TRUE(env) << c.url << ": " << env.error();
    auto expected = c.env;
    // Every case also expects the login, its password, a 5-second connect timeout and the
    // inherited PATH.
    for (const char* fixed : {"PGUSER=vop_abc", "PGPASSWORD=s3cret", "PGCONNECT_TIMEOUT=5"})
      expected.push_back(fixed);
    expected.push_back(path);
    EXPECT_EQ(sorted(*env), sorted(expected)) << c.url;
  }
}

TEST(DumpEnvironment, RefusesWhatTheToolWouldNotBeGiven) {
  const Database login{"vop_abc", "vop_abc", "s3cret"};
  // application_name and options are refused outright, as are a port out of range with a valueless
  // sslmode and text that does not parse. Each is refused with the generic internal error.
  for (const char* url : {"postgres://u@h/d?application_name=x", "postgres://u@h/d?options=-c%20a=b",
                          "postgres://u@h:99999999999/d?sslmode", "not a url ="}) {
    auto env = dump_environment(db::ConnectOptions(url), login);
    ASSERT_FALSE(env) << url;
    EXPECT_EQ(env.error(), ApiError::internal()) << url;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
