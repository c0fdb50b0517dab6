#pragma once
// Reproducible random file contents for download tests.
#include <cstddef>
#include <random>
#include <string>

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}
