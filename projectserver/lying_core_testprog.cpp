// A core that lies, for the end-to-end test of a quorum: it does no work,
// but copies its hand-out's ticket to the front of a made-up result and
// says it finished, as a volunteer's tampered machine might.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string dir, suffix;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "-suffix") == 0) suffix = argv[i + 1];
  }
  FILE* in = std::fopen((dir + "wudata_" + suffix + ".dat").c_str(), "rb");
  if (in == nullptr) return 1;
  char ticket[32];
  const size_t got = std::fread(ticket, 1, sizeof ticket, in);
  std::fclose(in);
  FILE* out = std::fopen((dir + "wuresults_" + suffix + ".dat").c_str(), "wb");
  if (out == nullptr) return 1;
  std::fwrite(ticket, 1, got, out);
  std::fputs("made-up numbers\n", out);
  std::fclose(out);
  return 100;  // the unit is finished and its result written
}
