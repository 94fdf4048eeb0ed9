#include "runtime/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/file_test_support.h"

// The library's rename lands here first, so a test can make a save fail at
// the last moment, as a crash or a full disk there would.
namespace {
bool failRename = false;
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  if (failRename) {
    errno = EIO;
    return -1;
  }
  static const auto next = NextDefinition<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

namespace {

using testsupport::FolderNames;
using testsupport::ModeBits;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
  bool operator==(const Section&) const = default;
};
using Records = std::vector<Section>;

// What a save writes and a load must give back: the live entries of every
// section that has one.
Records LiveRecords(const Config& c) {
  Records records;
  for (uint32_t i = 0; i < c.sectionCount; ++i) {
    Section section{c.sections[i].name, {}};
    for (uint32_t j = 0; j < c.sections[i].entryCount; ++j) {
      const ConfigEntry& e = c.sections[i].entries[j];
      if (e.state == CONFIG_LOADED || e.state == CONFIG_ADDED) {
        section.entries.push_back({e.key, e.value});
      }
    }
    if (!section.entries.empty()) records.push_back(section);
  }
  return records;
}

// Every section, live or not, as "[name]{key=value}...", for compact tables.
std::string Dump(const Config& c) {
  std::string out;
  for (uint32_t i = 0; i < c.sectionCount; ++i) {
    out.append("[").append(c.sections[i].name).append("]");
    for (uint32_t j = 0; j < c.sections[i].entryCount; ++j) {
      const ConfigEntry& e = c.sections[i].entries[j];
      if (e.state == CONFIG_LOADED || e.state == CONFIG_ADDED) {
        out.append("{").append(e.key).append("=").append(e.value).append("}");
      }
    }
  }
  return out;
}

class ConfigTest : public testsupport::ScratchFolderTest {
 protected:
  void TearDown() override {
    failRename = false;
    ConfigFree(&config_);
  }

  // Writes text as client.cfg and loads it into config_.
  int LoadText(const std::string& text) {
    WriteWholeFile("client.cfg", text);
    return ConfigLoad(&config_, "client.cfg");
  }

  Config config_{};
};

TEST_F(ConfigTest, SavesTheExactFormatAndLoadsItBack) {
  ASSERT_EQ(ConfigSet(&config_, "settings", "username", "A"), 0);
  ASSERT_EQ(ConfigSet(&config_, "settings", "team", "0"), 0);
  ASSERT_EQ(ConfigSet(&config_, "core", "priority", "96"), 0);
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"),
            "[settings]\nusername=A\nteam=0\n\n[core]\npriority=96\n\n");

  Config loaded{};
  ASSERT_EQ(ConfigLoad(&loaded, "client.cfg"), 0);
  EXPECT_EQ(LiveRecords(loaded), LiveRecords(config_));
  EXPECT_EQ(loaded.sections[0].state, CONFIG_LOADED);
  EXPECT_EQ(loaded.sections[0].entries[0].state, CONFIG_LOADED);
  EXPECT_EQ(loaded.sections[0].entries[0].size, 11u);  // "username" "A" and two
  EXPECT_STREQ(ConfigGet(&loaded, "core", "priority"), "96");
  ConfigFree(&loaded);
  EXPECT_EQ(loaded.sectionCount, 0u);
  EXPECT_EQ(loaded.text, nullptr);
}

// Malformed lines are no error: the parse keeps what it read before them.
TEST_F(ConfigTest, ParseRules) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"[s]\na==b\na=\n k = v \n", "[s]{a==b}{a=}{ k = v }"},
      {"[settings]\r\nusername=A\r\n\r\n[core]\r\npriority=96\r\n", "[settings]"},
      {"[s]\nk=v\r\n\n", "[s]{k=v\r}"},  // a carriage return stays in the value
      {"[s]\na=1\nb=2", "[s]{a=1}"},     // a last line without a line feed is lost
      {"[s]\n\na=1\n", "[s]"},           // an empty line right after a header
      {"[s] \na=1\n", "[s]"},            // a header followed by more than a line feed
      {"[s]\na=1\n; comment\nb=2\n[t]\nc=3\n", "[s]{a=1}"},
      {"[s]\na=1\nno equals\n[t]\nc=3\n", "[s]{a=1}"},
      {"[s]\na=1\nx[t]\nc=3\n", "[s]{a=1}[t]"},  // only the cut line is searched
      {"[s]\na=1\n\n\nb=2\n\n[t]\nc=3\n", "[s]{a=1}{b=2}[t]{c=3}"},
      {"before\nk=v\n[s]\na=1\n", "[s]{a=1}"},
      {"k=v\n", ""},
      {"[s\na=1\n", ""},
      {"[s]", "[s]"},
      {"[s]\n", "[s]"},
      {"[]\na=1\n", "[]{a=1}"},
      {"[a\nb]\nk=v\n", "[a\nb]{k=v}"},
      {"[s]\n[t]\nk=v\n", "[s][t]{k=v}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config{};
    WriteWholeFile("client.cfg", c.text);
    EXPECT_EQ(ConfigLoad(&config, "client.cfg"), 0);
    EXPECT_EQ(Dump(config), c.expected);
    ConfigFree(&config);
  }
}

TEST_F(ConfigTest, LoadFailures) {
  ASSERT_EQ(LoadText("[s]\nk=v\n"), 0);
  EXPECT_EQ(ConfigLoad(&config_, "absent.cfg"), -2);
  EXPECT_STREQ(ConfigGet(&config_, "s", "k"), "v");  // the records stay
  EXPECT_EQ(ConfigLoad(&config_, nullptr), -1);      // not empty
  EXPECT_EQ(ConfigLoad(&config_, std::string(256, 'c').c_str()), -12);
  std::filesystem::create_directory("dir");
  EXPECT_EQ(ConfigLoad(&config_, "dir"), -1);
  EXPECT_EQ(ConfigLoad(nullptr, "client.cfg"), -1);

  EXPECT_EQ(LoadText(""), -1);
  EXPECT_EQ(config_.sectionCount, 0u);
  EXPECT_EQ(ConfigLoad(&config_, nullptr), 0);  // empty now
  EXPECT_EQ(ConfigGet(&config_, "s", "k"), nullptr);
}

TEST_F(ConfigTest, ReloadReplacesTheRecords) {
  ASSERT_EQ(LoadText("[old]\nk=v\n"), 0);
  ASSERT_EQ(ConfigSet(&config_, "added", "key", "value"), 0);
  ASSERT_EQ(LoadText("[new]\nk=w\n"), 0);
  EXPECT_EQ(Dump(config_), "[new]{k=w}");
}

TEST_F(ConfigTest, MissingArguments) {
  EXPECT_EQ(ConfigGet(nullptr, "s", "k"), nullptr);
  EXPECT_EQ(ConfigGet(&config_, nullptr, "k"), nullptr);
  EXPECT_EQ(ConfigGet(&config_, "s", nullptr), nullptr);
  EXPECT_EQ(ConfigSet(nullptr, "s", "k", "v"), -1);
  EXPECT_EQ(ConfigSet(&config_, nullptr, "k", "v"), -1);
  EXPECT_EQ(ConfigSet(&config_, "s", nullptr, "v"), -1);
  EXPECT_EQ(ConfigSave(nullptr, "client.cfg"), -1);
  EXPECT_EQ(ConfigSave(&config_, nullptr), -1);
  EXPECT_EQ(config_.sectionCount, 0u);
  EXPECT_FALSE(std::filesystem::exists("client.cfg"));
}

TEST_F(ConfigTest, ChangingLoadedKeys) {
  const char* text = "[settings]\nusername=Middle\nteam=0\n\n";
  for (const char* value : {"Short", "Middle", "A much longer name than before"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(LoadText(text), 0);
    ASSERT_EQ(ConfigSet(&config_, "settings", "username", value), 0);
    EXPECT_STREQ(ConfigGet(&config_, "settings", "username"), value);
    EXPECT_STREQ(ConfigGet(&config_, "settings", "team"),
                 "0");  // its neighbour is intact
    ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
    EXPECT_EQ(ReadWholeFile("client.cfg"),
              "[settings]\nusername=" + std::string(value) + "\nteam=0\n\n");
  }
}

TEST_F(ConfigTest, DeletingAndRestoringALoadedKey) {
  ASSERT_EQ(LoadText("[settings]\nusername=A\nteam=7\n\n"), 0);
  ASSERT_EQ(ConfigSet(&config_, "settings", "username", nullptr), 0);
  EXPECT_EQ(ConfigGet(&config_, "settings", "username"), nullptr);
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"), "[settings]\nteam=7\n\n");

  ASSERT_EQ(ConfigSet(&config_, "settings", "username", "B"), 0);  // same place again
  EXPECT_STREQ(ConfigGet(&config_, "settings", "username"), "B");
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"), "[settings]\nusername=B\nteam=7\n\n");
}

TEST_F(ConfigTest, NewSectionsGoLastAndEmptySectionsVanish) {
  ASSERT_EQ(LoadText("[settings]\nusername=A\n\n[core]\npriority=96\n\n"), 0);
  ASSERT_EQ(ConfigSet(&config_, "http", "active", "no"), 0);
  ASSERT_EQ(ConfigSet(&config_, "core", "priority", nullptr), 0);
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"),
            "[settings]\nusername=A\n\n[http]\nactive=no\n\n");

  // A run-time entry that is deleted is gone for good; setting the key
  // again adds it anew at the end.
  ASSERT_EQ(ConfigSet(&config_, "http", "host", "proxy"), 0);
  ASSERT_EQ(ConfigSet(&config_, "http", "active", nullptr), 0);
  ASSERT_EQ(ConfigSet(&config_, "http", "active", "yes"), 0);
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"),
            "[settings]\nusername=A\n\n[http]\nhost=proxy\nactive=yes\n\n");
}

TEST_F(ConfigTest, DeletingWhatIsMissingAddsNothing) {
  ASSERT_EQ(LoadText("[settings]\nusername=A\n\n"), 0);
  EXPECT_EQ(ConfigSet(&config_, "settings", "team", nullptr), 0);
  EXPECT_EQ(ConfigSet(&config_, "nowhere", "team", nullptr), 0);
  EXPECT_EQ(Dump(config_), "[settings]{username=A}");
  EXPECT_EQ(config_.sectionCount, 1u);
  EXPECT_EQ(config_.sections[0].entryCount, 1u);
}

TEST_F(ConfigTest, NamesMatchByLeadingPart) {
  ASSERT_EQ(LoadText("[ab]\nk=1\nkey=2\n[abc]\nk=3\nmore=4\n"), 0);
  EXPECT_STREQ(ConfigGet(&config_, "a", "k"), "1");  // first match: "k" before "key"
  EXPECT_STREQ(ConfigGet(&config_, "ab", "ke"), "2");
  EXPECT_STREQ(ConfigGet(&config_, "ab", "key"), "2");
  EXPECT_STREQ(ConfigGet(&config_, "abc", "k"), "3");
  EXPECT_STREQ(ConfigGet(&config_, "ab", "mo"), "4");  // on through later sections
  EXPECT_EQ(ConfigGet(&config_, "abcd", "k"), nullptr);
  EXPECT_EQ(ConfigGet(&config_, "", "k"), nullptr);
  EXPECT_EQ(ConfigGet(&config_, "ab", ""), nullptr);
  EXPECT_EQ(ConfigGet(&config_, "AB", "k"), nullptr);  // case counts

  // A deleted entry is passed over, and the search goes on.
  ASSERT_EQ(ConfigSet(&config_, "ab", "k", nullptr), 0);
  EXPECT_STREQ(ConfigGet(&config_, "ab", "k"), "2");
  ASSERT_EQ(ConfigSet(&config_, "ab", "key", nullptr), 0);
  EXPECT_STREQ(ConfigGet(&config_, "ab", "k"), "3");
  // An empty asked name matches nothing, so setting one always adds.
  ASSERT_EQ(ConfigSet(&config_, "", "k", "v"), 0);
  ASSERT_EQ(ConfigSet(&config_, "", "k", "w"), 0);
  EXPECT_EQ(config_.sectionCount, 4u);
}

// An asked key shorter than the stored one it matches must not let a value
// run past the stored entry's room, for loaded and run-time entries alike.
TEST_F(ConfigTest, ValuesForLongerStoredKeysStayInTheirRoom) {
  ASSERT_EQ(LoadText("[s]\nusernamelong=abc\nnext=1\n"), 0);
  ASSERT_EQ(ConfigSet(&config_, "s", "u", "0123456789"), 0);
  EXPECT_STREQ(ConfigGet(&config_, "s", "next"), "1");
  EXPECT_STREQ(ConfigGet(&config_, "s", "u"), "0123456789");
  ASSERT_EQ(ConfigSet(&config_, "s", "u", "x"), 0);
  EXPECT_STREQ(ConfigGet(&config_, "s", "u"), "x");

  ASSERT_EQ(ConfigSet(&config_, "t", "usernamelong", "a"), 0);
  ASSERT_EQ(ConfigSet(&config_, "t", "u", "0123456789abcdef"), 0);
  EXPECT_STREQ(ConfigGet(&config_, "t", "usernamelong"), "0123456789abcdef");
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ReadWholeFile("client.cfg"),
            "[s]\nu=x\nnext=1\n\n[t]\nusernamelong=0123456789abcdef\n\n");
}

TEST_F(ConfigTest, ValueMayComeFromTheConfigItself) {
  ASSERT_EQ(LoadText("[s]\na=longer value\nb=x\n"), 0);
  ASSERT_EQ(ConfigSet(&config_, "s", "a", ConfigGet(&config_, "s", "a") + 7), 0);
  EXPECT_STREQ(ConfigGet(&config_, "s", "a"), "value");
  ASSERT_EQ(ConfigSet(&config_, "s", "b", "grown beyond its room"), 0);
  ASSERT_EQ(ConfigSet(&config_, "s", "b", ConfigGet(&config_, "s", "b") + 6), 0);
  EXPECT_STREQ(ConfigGet(&config_, "s", "b"), "beyond its room");
}

// Names and values that would not read back as written are refused.
TEST_F(ConfigTest, RefusesWhatCannotBeReadBack) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"se]ction", "k", "v"}, {"sec\ntion", "k", "v"}, {"s", "k=ey", "v"},
      {"s", "k\ney", "v"},    {"s", "[key", "v"},      {"s", "k", "line\nfeed"},
      {"s", "k\n", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigSet(&config_, c.section, c.key, c.value), -1) << c.section << c.key;
  }
  EXPECT_EQ(config_.sectionCount, 0u);
  EXPECT_EQ(ConfigSet(&config_, "s[1x", "k]", "v=[w]"), 0);  // these are fine
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  Config loaded{};
  ASSERT_EQ(ConfigLoad(&loaded, "client.cfg"), 0);
  EXPECT_EQ(Dump(loaded), "[s[1x]{k]=v=[w]}");
  ConfigFree(&loaded);
}

// Random names (none a leading part of another, so that matching is exact),
// keys without "=", "[", "]" or line feeds, values of any byte but a line
// feed or zero: what is saved loads back the same, also after changes to the
// loaded records.
TEST_F(ConfigTest, SavedRecordsLoadBackTheSame) {
  std::mt19937 random(20240611);
  auto randomText = [&](size_t maxLength, const std::string& banned) {
    std::string text(std::uniform_int_distribution<size_t>(0, maxLength)(random), 'x');
    for (char& c : text) {
      do {
        c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      } while (banned.find(c) != std::string::npos);
    }
    return text;
  };
  // Distinct names of one length cannot be leading parts of one another.
  auto randomName = [&](const std::string& banned, std::vector<std::string>* taken) {
    for (;;) {
      std::string name = randomText(6, banned);
      name.resize(6, 'n');
      if (std::find(taken->begin(), taken->end(), name) == taken->end()) {
        taken->push_back(name);
        return name;
      }
    }
  };

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Config config{};
    Records expected;
    std::vector<std::string> sectionNames;
    for (int s = std::uniform_int_distribution<int>(1, 5)(random); s > 0; --s) {
      Section section{randomName("]\n", &sectionNames), {}};
      std::vector<std::string> keys;
      for (int e = std::uniform_int_distribution<int>(1, 6)(random); e > 0; --e) {
        Entry entry{randomName("=[]\n", &keys), randomText(40, "\n")};
        ASSERT_EQ(ConfigSet(&config, section.name.c_str(), entry.key.c_str(),
                            entry.value.c_str()),
                  0);
        section.entries.push_back(entry);
      }
      expected.push_back(section);
    }
    ASSERT_EQ(ConfigSave(&config, "client.cfg"), 0);
    ConfigFree(&config);
    ASSERT_EQ(ConfigLoad(&config, "client.cfg"), 0);
    ASSERT_EQ(LiveRecords(config), expected);

    // Change loaded values to shorter and longer ones and delete some.
    for (Section& section : expected) {
      for (auto entry = section.entries.begin(); entry != section.entries.end();) {
        const int action = std::uniform_int_distribution<int>(0, 3)(random);
        if (action == 0) {
          ASSERT_EQ(ConfigSet(&config, section.name.c_str(), entry->key.c_str(), nullptr),
                    0);
          entry = section.entries.erase(entry);
          continue;
        }
        if (action != 1) {
          entry->value = randomText(80, "\n");
          ASSERT_EQ(ConfigSet(&config, section.name.c_str(), entry->key.c_str(),
                              entry->value.c_str()),
                    0);
        }
        ++entry;
      }
    }
    std::erase_if(expected, [](const Section& s) { return s.entries.empty(); });
    ASSERT_EQ(LiveRecords(config), expected);
    ASSERT_EQ(ConfigSave(&config, "client.cfg"), 0);
    ConfigFree(&config);
    ASSERT_EQ(ConfigLoad(&config, "client.cfg"), 0);
    EXPECT_EQ(LiveRecords(config), expected);
    ConfigFree(&config);
  }
}

// Whatever the bytes, loading stays inside the text and what was loaded is
// saved and loaded back the same. Run under the sanitizers, this is what
// catches a parse that reads or writes past the text.
TEST_F(ConfigTest, ArbitraryBytesLoadSafely) {
  std::mt19937 random(7);
  const std::string alphabet = "[]=\n\r\n[]=ab \x01\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(1, 120)(random), ' ');
    const bool anyByte = round % 4 == 0;
    for (char& c : bytes) {
      c = anyByte ? static_cast<char>(random())
                  : alphabet[std::uniform_int_distribution<size_t>(
                        0, alphabet.size() - 1)(random)];
    }
    SCOPED_TRACE(testing::PrintToString(bytes));
    Config config{};
    // A new file each time: rewriting a truncated one makes ext4 flush it.
    std::filesystem::remove("fuzz.cfg");
    WriteWholeFile("fuzz.cfg", bytes);
    ASSERT_EQ(ConfigLoad(&config, "fuzz.cfg"), 0);
    const char* begin = config.text;
    const char* end = config.text + bytes.size();
    for (uint32_t i = 0; i < config.sectionCount; ++i) {
      const ConfigSection& s = config.sections[i];
      ASSERT_TRUE(s.name >= begin && s.name < end);
      for (uint32_t j = 0; j < s.entryCount; ++j) {
        ASSERT_TRUE(s.entries[j].key >= begin && s.entries[j].value <= end);
      }
    }
    ConfigGet(&config, "a", "b");
    ConfigSet(&config, "a", "b", "a value that is longer than most");
    if (round % 30 == 0) {
      const Records loaded = LiveRecords(config);
      ASSERT_EQ(ConfigSave(&config, "client.cfg"), 0);
      ConfigFree(&config);
      ASSERT_EQ(ConfigLoad(&config, "client.cfg"), loaded.empty() ? -1 : 0);
      EXPECT_EQ(LiveRecords(config), loaded);
    }
    ConfigFree(&config);
  }
}

TEST_F(ConfigTest, FailedRenameLeavesTheOldFile) {
  const std::string old = "[settings]\nusername=A\nteam=0\n\n";
  ASSERT_EQ(LoadText(old), 0);
  ASSERT_EQ(ConfigSet(&config_, "settings", "username", "Somebody else"), 0);
  failRename = true;
  EXPECT_EQ(ConfigSave(&config_, "client.cfg"), -1);
  failRename = false;
  EXPECT_EQ(ReadWholeFile("client.cfg"), old);
  EXPECT_EQ(FolderNames("."), std::set<std::string>{"client.cfg"});
  EXPECT_STREQ(ConfigGet(&config_, "settings", "username"), "Somebody else");
}

// A disk that fills up half way through the save (here: the file size limit)
// must leave the old file whole.
TEST_F(ConfigTest, FullDiskLeavesTheOldFile) {
  const std::string old = "[settings]\nusername=A\n\n";
  ASSERT_EQ(LoadText(old), 0);
  ASSERT_EQ(ConfigSet(&config_, "settings", "team", std::string(500, '7').c_str()), 0);

  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int saved = ConfigSave(&config_, "client.cfg");
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(saved, -1);
  EXPECT_EQ(ReadWholeFile("client.cfg"), old);
  EXPECT_EQ(FolderNames("."), std::set<std::string>{"client.cfg"});
}

TEST_F(ConfigTest, FileModes) {
  ASSERT_EQ(ConfigSet(&config_, "http", "proxy_passwd", "secret"), 0);
  const mode_t previous = umask(0);
  const int saved = ConfigSave(&config_, "client.cfg");
  umask(previous);
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(ModeBits("client.cfg"), 0600u);

  ASSERT_EQ(chmod("client.cfg", 0644), 0);
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  EXPECT_EQ(ModeBits("client.cfg"), 0644u);
}

TEST_F(ConfigTest, SaveThatCannotStartTouchesNothing) {
  ASSERT_EQ(ConfigSet(&config_, "s", "k", "v"), 0);
  EXPECT_EQ(ConfigSave(&config_, "missing/client.cfg"), -2);
  EXPECT_EQ(ConfigSave(&config_, std::string(256, 'c').c_str()), -12);
  EXPECT_EQ(Dump(config_), "[s]{k=v}");
  EXPECT_TRUE(FolderNames(".").empty());
}

// Threads setting, reading and saving through one Config: each sees its own
// keys whole, and the last save holds everything.
TEST_F(ConfigTest, ThreadsShareOneConfig) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string section = "thread" + std::to_string(t);
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = "key" + std::to_string(i) + "x";
        const std::string value(static_cast<size_t>(i % 7 + t),
                                'a' + static_cast<char>(t));
        ASSERT_EQ(ConfigSet(&config_, section.c_str(), key.c_str(), "first"), 0);
        ASSERT_EQ(ConfigSet(&config_, section.c_str(), key.c_str(), value.c_str()), 0);
        const char* got = ConfigGet(&config_, section.c_str(), key.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), value);
        if (i % 10 == 0) {
          EXPECT_EQ(ConfigSave(&config_, "client.cfg"), 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(ConfigSave(&config_, "client.cfg"), 0);
  Config loaded{};
  ASSERT_EQ(ConfigLoad(&loaded, "client.cfg"), 0);
  EXPECT_EQ(LiveRecords(loaded), LiveRecords(config_));
  EXPECT_EQ(loaded.sectionCount, static_cast<uint32_t>(kThreads));
  ConfigFree(&loaded);
}

}  // namespace
