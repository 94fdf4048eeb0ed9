// The environment a core starts with: the client's own, less every variable
// whose name suggests a proxy or a credential, since a core needs neither
// and a core taken over by a crafted payload must not learn them. Names that
// hold PROXY, PASS, SECRET, TOKEN, CREDENTIAL, AUTH, COOKIE or KEY, in any
// case, are left out (http_proxy, ALL_PROXY, SSH_AUTH_SOCK, XAUTHORITY,
// AWS_SECRET_ACCESS_KEY ...), and so is any variable whose value is a URL
// with a login in it ("https://user:password@host/"). A confined core also gets TMPDIR,
// TEMP and TMP set to its work folder, the one place it may write.
//
// Built in the client before the fork; the child only passes envp() to
// execve.
#pragma once

#include <string>
#include <vector>

struct CoreEnvironment {
  std::vector<std::string> entries;  // "NAME=value"
  std::vector<char*> pointers;       // into entries, ended by a null pointer

  char** envp() { return pointers.data(); }
};

// True when the variable name (without "=value") is one a core never gets.
bool CoreEnvironmentWithheld(const std::string& name);

// Fills *env from the environment from (an environ-style array, may be
// null) as described above; tempDir, when not null, is the absolute folder
// that TMPDIR, TEMP and TMP name.
void CoreEnvironmentMake(CoreEnvironment* env, char* const* from, const char* tempDir);
