#include <cstdio>

int main(int argc, char** argv) {
  std::printf("zizorozav: started\n");
  return 0;
}
