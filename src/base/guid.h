#pragma once
// A 128-bit globally unique identifier, laid out as Windows lays out its GUID.
#include <cstdint>

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
};
