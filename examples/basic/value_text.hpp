// SPDX-License-Identifier: Apache-2.0
#pragma once

// The natural text of a value in the example's report: numbers in their
// shortest round-trip digits, plain when the decimal exponent lies between -4
// and 5 and in exponent form otherwise (96.7, 1e+06, 1e-05); strings as they
// are; true/false; "<nil>" for null; lists as "[a b]"; maps as "map[k:v ...]"
// in byte order of their keys. Confidences with two decimals, whole however
// long ("%.2f").

#include <trelm/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

namespace example {

inline std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp > 5) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    std::string ed = std::to_string(exp < 0 ? -exp : exp);
    if (ed.size() < 2) ed = "0" + ed;
    return out + ed;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
  return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

/// `v` as "%.2f" writes it, every digit of it (1e300 has 301 before the
/// point); NaN and the infinities as `floatText` gives them.
inline std::string twoDecimals(double v) {
  if (!std::isfinite(v)) return floatText(v);
  const int n = std::snprintf(nullptr, 0, "%.2f", v);
  if (n <= 0) return floatText(v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f", v);
  return out;
}

inline std::string valueText(const trelm::json::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return floatText(x);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, trelm::json::Value::Array>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += valueText(x[i]);
          }
          return out + "]";
        } else {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, val] : x) {
            if (!first) out += ' ';
            first = false;
            out += k + ":" + valueText(val);
          }
          return out + "]";
        }
      },
      v.Variant());
}

}  // namespace example
