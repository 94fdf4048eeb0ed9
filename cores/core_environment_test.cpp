// The core's environment: what is withheld, what is kept, and where a
// confined core's temporaries go.
#include "cores/core_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Made(std::vector<std::string> from, const char* tempDir) {
  std::vector<char*> pointers;
  for (std::string& entry : from) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  CoreEnvironment env;
  CoreEnvironmentMake(&env, pointers.data(), tempDir);
  std::vector<std::string> out;
  for (char** p = env.envp(); *p != nullptr; ++p) out.push_back(*p);
  EXPECT_EQ(out.size() + 1, env.pointers.size()) << "ended by one null pointer";
  return out;
}

TEST(CoreEnvironment, WithholdsProxiesAndCredentialsWhateverTheirCase) {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
        "all_proxy", "ftp_proxy", "no_proxy", "SOCKS_PROXY", "SSH_AUTH_SOCK",
        "XAUTHORITY", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID", "GITHUB_TOKEN",
        "DB_PASSWORD", "PGPASSFILE", "GOOGLE_APPLICATION_CREDENTIALS",
        "session_cookie"}) {
    EXPECT_TRUE(CoreEnvironmentWithheld(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TERM", "TVX_REGISTRY_USER",
                           "ASAN_OPTIONS", "TMPDIR", "OMP_NUM_THREADS"}) {
    EXPECT_FALSE(CoreEnvironmentWithheld(name)) << name;
  }
}

TEST(CoreEnvironment, KeepsTheRestInOrderButNoUrlWithALogin) {
  const std::vector<std::string> got =
      Made({"PATH=/usr/bin", "http_proxy=http://ada:secret@proxy:8080", "LANG=C.UTF-8",
            "NOTE=my proxy password", "HTTPS_PROXY=http://proxy:3128", "EMPTY=", "ODD",
            "MIRROR=https://ada:secret@mirror.example/pub",
            "SITE=https://example.org/a@b", "MAIL=ada@example.org"},
           nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "PATH=/usr/bin", "LANG=C.UTF-8", "NOTE=my proxy password", "EMPTY=",
                     "ODD", "SITE=https://example.org/a@b", "MAIL=ada@example.org"}));
}

TEST(CoreEnvironment, AConfinedCoreKeepsItsTemporariesInItsWorkFolder) {
  const std::vector<std::string> got =
      Made({"TMPDIR=/tmp", "PATH=/bin", "TEMP=/var/tmp", "TMP=/tmp"}, "/srv/tvx/work");
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "TMPDIR=/srv/tvx/work",
                                           "TEMP=/srv/tvx/work", "TMP=/srv/tvx/work"}));
  EXPECT_EQ(Made({"TMPDIR=/tmp"}, nullptr), std::vector<std::string>{"TMPDIR=/tmp"});
}

TEST(CoreEnvironment, AnEmptyOrMissingEnvironmentGivesAnEmptyOne) {
  CoreEnvironment env;
  CoreEnvironmentMake(&env, nullptr, nullptr);
  ASSERT_EQ(env.pointers.size(), 1u);
  EXPECT_EQ(env.envp()[0], nullptr);
  EXPECT_TRUE(Made({}, nullptr).empty());
}

}  // namespace
