/*
 * Checks ParseProjectdOptions against built command lines. Each test starts from the four required
 * options, appends its own words, then compares the returned message and the resulting
 * ProjectSetup fields. Defaults are read from a parse with nothing extra. Refused values are
 * checked against each option's own message, built from its range and unit.
 */
#include "projectserver/projectd_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses the options every run needs plus more.
std::string Parse(std::vector<std::string> more, ProjectSetup* setup) {
  // The required options come first, so each case adds only what it tests; appended options could
  // repeat these and override them.
  std::vector<std::string> words = {"tvx-projectd", "--db",           "p.db",
                                    "--cores",      "cores",          "--listen",
                                    "127.0.0.1",    "--assign-ports", "8080,80"};
  words.insert(words.end(), more.begin(), more.end());
  std::vector<char*> argv;
  // data() gives writable char* pointers into the strings in words, which outlive the parse. The
  // array has no trailing null, and argc comes from its size.
  for (std::string& w : words) argv.push_back(w.data());
  return ParseProjectdOptions(static_cast<int>(argv.size()), argv.data(), setup);
}

TEST(ProjectdOptionsTest, ConnectionLimitsHaveDefaultsAndTakeTheirOptions) {
  ProjectSetup setup;
  ASSERT_EQ(Parse({}, &setup), "");
  EXPECT_EQ(setup.limits.headTimeout, std::chrono::seconds(10));
  EXPECT_EQ(setup.limits.perAddress, 16u);
  EXPECT_EQ(setup.limits.total, 1024u);

  // The same setup is reused, but the parse resets it first, so nothing from the first call
  // carries into the second.
  ASSERT_EQ(
      Parse({"--head-timeout", "2", "--body-timeout", "30", "--write-timeout", "600",
             "--per-address", "64", "--max-connections", "4000", "--body-memory", "6"},
            &setup),
      "");
  EXPECT_EQ(setup.limits.headTimeout, std::chrono::seconds(2));
  EXPECT_EQ(setup.limits.bodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(setup.limits.writeTimeout, std::chrono::seconds(600));
  EXPECT_EQ(setup.limits.perAddress, 64u);
  EXPECT_EQ(setup.limits.total, 4000u);
  // 6 MiB is stored as 6 << 20 = 6291456 bytes, and the next check confirms that this lowest
  // accepted budget still holds the largest body.
  EXPECT_EQ(setup.limits.bodyBudget, uint64_t{6} << 20);
  EXPECT_GE(setup.limits.bodyBudget, kLargestRequestBody);
}

TEST(ProjectdOptionsTest, HostAndAddressLimitsHaveDefaultsAndTakeTheirOptions) {
  ProjectSetup setup;
  ASSERT_EQ(Parse({}, &setup), "");
  EXPECT_EQ(setup.openPerHost, 10);
  EXPECT_EQ(setup.openPerUser, 40);
  EXPECT_EQ(setup.requests.perMinute, 6000u);
  EXPECT_EQ(setup.requests.burst, 600u);
  EXPECT_EQ(setup.ids.perMinute, 2u);
  EXPECT_EQ(setup.ids.burst, 20u);

  // 0 lies inside the rate and burst ranges, whose low bound is 0, unlike the hand-out limits,
  // which start at 1.
  ASSERT_EQ(Parse({"--open-per-host", "3", "--open-per-user", "7", "--request-rate", "60",
                   "--request-burst", "0", "--id-rate", "0", "--id-burst", "5"},
                  &setup),
            "");
  EXPECT_EQ(setup.openPerHost, 3);
  EXPECT_EQ(setup.openPerUser, 7);
  EXPECT_EQ(setup.requests.perMinute, 60u);
  EXPECT_EQ(setup.requests.burst, 0u) << "no limit";
  EXPECT_EQ(setup.ids.perMinute, 0u);
  EXPECT_EQ(setup.ids.burst, 5u);
}

// "-1", "1e3" and "x" fail ParseNumber's digit check, "" fails as empty, and "99999999999" and
// "1000000000" fail its nine-digit cap before any range check. All of these still produce the
// range message. The lone "--head-timeout" fails earlier, for lack of a value.
TEST(ProjectdOptionsTest, LimitsOutOfRangeAreRefusedByName) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--head-timeout", "0"},
       "--head-timeout wants a number of seconds from 1 to 3600"},
      {{"--head-timeout", "3601"},
       "--head-timeout wants a number of seconds from 1 to 3600"},
      {{"--body-timeout", "-1"},
       "--body-timeout wants a number of seconds from 1 to 86400"},
      {{"--write-timeout", "1e3"},
       "--write-timeout wants a number of seconds from 1 to 86400"},
      {{"--per-address", ""},
       "--per-address wants a number of connections from 1 to 100000"},
      {{"--max-connections", "99999999999"},
       "--max-connections wants a number of connections from 1 to 1000000"},
      // Less than the largest upload could never take one.
      {{"--body-memory", "5"}, "--body-memory wants a number of MiB from 6 to 1048576"},
      {{"--head-timeout"}, "--head-timeout needs a value"},
      {{"--open-per-host", "0"},
       "--open-per-host wants a number of hand-outs from 1 to 100000"},
      {{"--request-rate", "1000000000"},
       "--request-rate wants a number of requests a minute from 0 to 100000000"},
      {{"--id-burst", "x"}, "--id-burst wants a number of requests from 0 to 100000000"},
  };
  // A fresh setup per case keeps the cases independent, and c.words[0] names the failing option.
  for (const Case& c : cases) {
    ProjectSetup setup;
    EXPECT_EQ(Parse(c.words, &setup), c.error) << c.words[0];
  }
}

TEST(ProjectdOptionsTest, TheLogKeepsEveryRequestOrOnlyErrors) {
  // faultsOnly is checked even when an error is expected: the reset at the start of the parse
  // leaves it false when --log's value is refused or missing.
  const struct {
    std::vector<std::string> words;
    std::string error;
    bool faultsOnly;
  } cases[] = {
      {{}, "", false},
      {{"--log", "all"}, "", false},
      {{"--log", "errors"}, "", true},
      {{"--log", "none"}, "--log wants all or errors", false},
      {{"--log"}, "--log needs a value", false},
  };
  for (const auto& c : cases) {
    ProjectSetup setup;
    EXPECT_EQ(Parse(c.words, &setup), c.error);
    EXPECT_EQ(setup.faultsOnly, c.faultsOnly) << c.error;
  }
}

TEST(ProjectdOptionsTest, ThePagesTakeAnAddressAndPortOfTheirOwn) {
  ProjectSetup setup;
  ASSERT_EQ(Parse({}, &setup), "");
  EXPECT_EQ(setup.webPort, -1) << "no pages unless asked";
  ASSERT_EQ(Parse({"--web", "0.0.0.0:8088", "--web-refresh", "5"}, &setup), "");
  EXPECT_EQ(setup.webAddress, "0.0.0.0");
  EXPECT_EQ(setup.webPort, 8088);
  EXPECT_EQ(setup.webRefreshSeconds, 5);
  // Each bad form fails at a different step: no colon, a host name inet_pton cannot read, an empty
  // port, a five-digit port above 65535, a non-digit in the port, an empty address, and bracketed
  // IPv6.
  for (const char* bad : {"8088", "localhost:8088", "1.2.3.4:", "1.2.3.4:65536",
                          "1.2.3.4:80x", ":80", "[::1]:80"}) {
    EXPECT_EQ(Parse({"--web", bad}, &setup),
              "--web wants ADDRESS:PORT (an IPv4 address), not " + std::string(bad));
  }
  // "0" passes ParsePort but fails the 1 to 3600 check that follows it.
  EXPECT_EQ(Parse({"--web-refresh", "0"}, &setup),
            "--web-refresh wants a number from 1 to 3600");
}

}  // namespace
