#include <cstdio>

// The application core takes over here once it is built; until then the program
// only says which version this is.
int main() {
  std::printf("Tessaran Desktop 1.5.0: the application core is not built yet\n");
  return 0;
}
