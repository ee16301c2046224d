// A stand-in for the next version of the program: it answers `--version` as that
// version, or as a trailer after its own bytes says ("\nTESSARAN_FAKE_VERSION_ANSWER=…\n"):
// the updater runs it with an environment of its own, so the answer travels in the file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    const std::string marker = "\nTESSARAN_FAKE_VERSION_ANSWER=";
    const auto at = bytes.rfind(marker);
    std::string answer = "Tessaran Desktop 1.6.0";
    if (at != std::string::npos && bytes.size() > at + marker.size() && bytes.back() == '\n') {
      answer = bytes.substr(at + marker.size(), bytes.size() - at - marker.size() - 1);
    }
    std::printf("%s\n", answer.c_str());
  }
  return 0;
}
