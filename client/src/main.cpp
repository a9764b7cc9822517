// Entry of the zelkon-client executable: desktop application, headless service or
// command-line client of a running instance.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("zelkon-client: this build runs headless only and has no commands yet\n", stderr);
  return 1;
}
