// A stand-in for the next version of the program: it answers `--version` as that
// version (or as TESSARAN_FAKE_VERSION_ANSWER says), which is all the updater asks of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const char* answer = std::getenv("TESSARAN_FAKE_VERSION_ANSWER");
    std::printf("%s\n", answer != nullptr ? answer : "Tessaran Desktop 1.6.0");
  }
  return 0;
}
