// Expected curve points, built directly from the waveform rules (never with
// the library), for the tests that compare them with what a card holds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mrz_test {

constexpr double kPi = 3.14159265358979323846;

inline int32_t rnd(double v) { return static_cast<int32_t>(std::nearbyint(v)); }  // halves to even

// The raw curve rotated to start at index r, shifted by offset.
inline std::vector<uint16_t> rotated(const std::vector<int>& raw, std::size_t r, uint16_t offset) {
  std::vector<uint16_t> out;
  for (std::size_t k = 0; k < raw.size(); ++k)
    out.push_back(static_cast<uint16_t>(static_cast<uint16_t>(raw[(r + k) % raw.size()]) + offset));
  return out;
}

// X ramp of P points of step 2 (the default calibration) and its return of
// F points.
inline std::vector<int> x_ramp(int P, int F) {
  std::vector<int> x;
  for (int i = 0; i < P; ++i) x.push_back(i * 2 - P);
  for (int j = 0; j < F; ++j)
    x.push_back(rnd(2 * (P / 2.0 - (double(P) / F) * j + ((F + P) / (2 * kPi)) * std::sin(2 * kPi * j / F))));
  return x;
}

// X sine of P points of step 2, one period over the line, no return.
inline std::vector<int> x_sine(int P) {
  std::vector<int> x;
  for (int i = 0; i < P; ++i) x.push_back(rnd(2 * (P / 2.0 + (P / 2.0) * std::sin(2 * kPi * i / P)) - P));
  return x;
}

// Half-cosine Y return of G points after n lines of step u.
inline std::vector<int> y_raw(int n, int u, int G) {
  const int hy = n * u / 2;
  std::vector<int> y;
  for (int i = 0; i < n; ++i) y.push_back(i * u - hy);
  const int last = y.back(), first = y.front();
  for (int k = 1; k <= G; ++k) y.push_back(rnd(last + (last - first) * (std::sin(k * kPi / G + kPi / 2) - 1) / 2));
  return y;
}

}  // namespace mrz_test
