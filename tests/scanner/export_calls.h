// Every function of the library's export list, called with fixed arguments
// that read, or change what a caller may change (a scan, the parameters, the
// calibration, the EEPROM texts with the write-enable word), by its exported
// name: the process tests' host program calls the shared library so, and
// the tests that go through the whole list call the library of their own
// program. Each call takes one number:
//   - the module, for the calls that take one;
//   - MRZ_set_mode: the mode (0 or 120), with every module asked for and no
//     take-over;
//   - MRZ_get_error_string: the status whose text it gives;
//   - MRZ_init (no file: module 0 on the built-in defaults), MRZ_close,
//     MRZ_get_mode: none (the number is not used).
// The answer is the call's result, and what it gave back where a test
// compares that.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

#include "mrz400.h"

namespace mrz_test {

using ExportCall = std::function<std::string(short)>;
using ExportCalls = std::map<std::string, ExportCall>;

// Calibration K: values that survive the text of the EEPROM block, neither
// of them the built-in one.
inline MRZadjust calibration(int k) {
  MRZadjust a{};
  a.min_line_zoom1 = k == 0 ? 0.0027 : 0.0031;
  a.min_line_limit = k == 0 ? 0.0006 : 0.0005;
  a.max_line_time = k == 0 ? 100.0 : 12.5;
  a.flyback_zoom1 = k == 0 ? 0.00088 : 0.00091;
  a.flyback_limit = k == 0 ? 0.00016 : 0.00017;
  a.delay_exponent = k == 0 ? 1.25 : 1.35;
  a.delay_constant = static_cast<uint16_t>(k == 0 ? 140 : 245);
  a.dac_step = static_cast<uint16_t>(k == 0 ? 4 : 3);
  a.spare_word = 1;
  a.max_zoom = static_cast<int16_t>(k == 0 ? 16 : 24);
  return a;
}

// Box identification K.
inline TQN_EEP_Data box_identification(int k) {
  TQN_EEP_Data d{};
  std::snprintf(d.box_type, sizeof d.box_type, "TQN-UNIT-77");
  std::snprintf(d.serial_no, sizeof d.serial_no, "B3000%d", k);
  std::snprintf(d.date, sizeof d.date, k == 0 ? "18.03.2010" : "02.11.2023");
  d.setup[0] = 0x00;
  d.setup[1] = 0x82;
  std::snprintf(d.spare, sizeof d.spare, k == 0 ? "spare" : "other spare");
  return d;
}

namespace export_calls_detail {

constexpr unsigned short kWriteEnable = 0x5157;

template <typename... T>
std::string words(T... values) {
  std::ostringstream out;
  ((out << values << ' '), ...);
  std::string s = out.str();
  s.pop_back();
  return s;
}

// A call with one record, zeroed and then filled by `fill`; its result.
template <typename Record>
auto on_record(void (*fill)(Record&) = nullptr) {
  return [fill](auto f, short m) {
    Record d{};
    if (fill != nullptr) fill(d);
    return std::to_string(f(m, &d));
  };
}

inline void parameter_record(MRZdata& d) {
  d.FRAME_SIZE = 5;
  d.LASERS_ACTIVE = 3;
  d.MULTIPLEX = 20000;
  d.FRAME_COUNTER = 1;
  d.ZOOM_FACTOR = 2;
  d.RECT_ZOOM_X = d.RECT_ZOOM_Y = 1;
}

inline void defines_record(MRZ_EEP_Def& d) {
  std::snprintf(d.define1, sizeof d.define1, "child");
  std::snprintf(d.define2, sizeof d.define2, "define");
}

inline void box_word(TQNdata& t) { t = TQNdata{0x00, 0x82}; }

}  // namespace export_calls_detail

// The calls by exported name; lookup(name) gives the function's address
// (nullptr: the call is left out, and a test of the whole list notices).
template <typename Lookup>
ExportCalls export_calls(Lookup lookup) {
  using namespace export_calls_detail;
  ExportCalls calls;
  // The cdecl function family_name and its stdcall twin, both called by body.
  const auto add_pair = [&](auto cdecl_type, auto twin_type, const char* family, const char* name, auto body) {
    using Cdecl = typename decltype(cdecl_type)::type;
    using Twin = typename decltype(twin_type)::type;
    const std::string cdecl = std::string(family) + "_" + name, twin = std::string(family) + "std_" + name;
    if (void* f = lookup(cdecl.c_str()))
      calls[cdecl] = [g = reinterpret_cast<Cdecl>(f), body](short m) { return body(g, m); };
    if (void* f = lookup(twin.c_str()))
      calls[twin] = [g = reinterpret_cast<Twin>(f), body](short m) { return body(g, m); };
  };
  const auto add_one = [&](auto type, const char* name, auto body) {
    using F = typename decltype(type)::type;
    if (void* f = lookup(name)) calls[name] = [g = reinterpret_cast<F>(f), body](short m) { return body(g, m); };
  };
  auto result = [](auto f, short m) { return std::to_string(f(m)); };
  auto no_argument = [](auto f, short) { return std::to_string(f()); };
#define MRZ_TEST_TYPE(f) std::type_identity<decltype(&f)>()
#define MRZ_PAIR(name, ...) add_pair(MRZ_TEST_TYPE(MRZ_##name), MRZ_TEST_TYPE(MRZstd_##name), "MRZ", #name, __VA_ARGS__)
#define TQN_PAIR(name, ...) add_pair(MRZ_TEST_TYPE(TQN_##name), MRZ_TEST_TYPE(TQNstd_##name), "TQN", #name, __VA_ARGS__)
#define ONE(name, ...) add_one(MRZ_TEST_TYPE(name), #name, __VA_ARGS__)
  MRZ_PAIR(init, [](auto f, short) { return std::to_string(f(nullptr)); });
  MRZ_PAIR(close, no_argument);
  MRZ_PAIR(set_mode, [](auto f, short mode) {
    int all[4] = {1, 1, 1, 1};
    return std::to_string(f(mode, short{0}, all));
  });
  MRZ_PAIR(get_mode, no_argument);
  MRZ_PAIR(get_error_string, [](auto f, short status) {
    char text[64] = {};
    return std::to_string(f(status, text, short{sizeof text}));
  });
  MRZ_PAIR(test_if_active, result);
  MRZ_PAIR(get_init_status, [](auto f, short m) {
    short s = 99;
    const short r = f(m, &s);
    return words(r, s);
  });
  MRZ_PAIR(get_module_info, [](auto f, short m) {
    MRZModInfo i{};
    const short r = f(m, &i);
    return words(r, i.module_type, i.in_use, i.init_status);
  });
  ONE(MRZ_LV_get_module_info, [](auto f, short m) {
    MRZ_LV_ModInfo i{};
    const short r = f(m, &i);
    return words(r, i.module_type, i.in_use, i.init_status);
  });
  MRZ_PAIR(get_version, [](auto f, short m) {
    unsigned short v = 0;
    const short r = f(m, &v);
    return words(r, v);
  });
  MRZ_PAIR(get_adjust_parameters, [](auto f, short m) {
    MRZadjust a{};
    return std::to_string(f(m, &a, short{MRZ_ADJUST_USER_EEPROM}));
  });
  MRZ_PAIR(set_adjust_parameters, [](auto f, short m) {
    MRZadjust a = calibration(1);
    return std::to_string(f(m, &a, short{1}));
  });
  MRZ_PAIR(set_parameters, on_record<MRZdata>(&parameter_record));
  MRZ_PAIR(get_parameters, on_record<MRZdata>());
  MRZ_PAIR(get_parameter, [](auto f, short m) {
    float v = 0;
    return std::to_string(f(m, short{MRZ_ZOOM_FACTOR}, &v));
  });
  MRZ_PAIR(set_parameter, [](auto f, short m) { return std::to_string(f(m, short{MRZ_LASERS_ACTIVE}, 3.0f)); });
  MRZ_PAIR(get_eeprom_data, on_record<MRZ_EEP_Data>());
  MRZ_PAIR(write_eeprom_data, [](auto f, short m) {
    MRZ_EEP_Data d{};
    std::snprintf(d.module_type, sizeof d.module_type, "MRZ-400");
    std::snprintf(d.serial_no, sizeof d.serial_no, "9999");
    std::snprintf(d.date, sizeof d.date, "01.01.2024");
    return std::to_string(f(m, kWriteEnable, &d));
  });
  MRZ_PAIR(get_eeprom_defines, on_record<MRZ_EEP_Def>());
  MRZ_PAIR(write_eeprom_defines, on_record<MRZ_EEP_Def>(&defines_record));
  ONE(MRZ_LV_get_eeprom_data, on_record<MRZ_LV_EEP_Data>());
  MRZ_PAIR(prepare_scan_curve, result);
  MRZ_PAIR(start_scan, result);
  MRZ_PAIR(stop_scan, result);
  MRZ_PAIR(test_state, [](auto f, short m) {
    short s = 0;
    return std::to_string(f(m, &s, short{1}));
  });
  MRZ_PAIR(park_beam, [](auto f, short m) {
    return std::to_string(f(m, short{1}, short{1}, static_cast<float*>(nullptr), static_cast<float*>(nullptr)));
  });
  MRZ_PAIR(get_scan_info, on_record<MRZScanInfo>());
  TQN_PAIR(init, result);
  TQN_PAIR(set_parameters, on_record<TQNdata>(&box_word));
  TQN_PAIR(get_version, on_record<unsigned char>());
  TQN_PAIR(get_init_status, on_record<short>());
  TQN_PAIR(read_status, on_record<unsigned short>());
  TQN_PAIR(get_parameters, [](auto f, short m) {
    TQNdata t{};
    return std::to_string(f(m, short{1}, &t));
  });
  TQN_PAIR(get_eeprom_data, on_record<TQN_EEP_Data>());
  TQN_PAIR(write_eeprom_data, [](auto f, short m) {
    TQN_EEP_Data d = box_identification(1);
    return std::to_string(f(m, kWriteEnable, &d));
  });
  ONE(TQN_LV_get_eeprom_data, on_record<TQN_LV_EEP_Data>());
  ONE(TQN_LV_get_eeprom_setup, on_record<TQN_LV_EEP_Setup>());
#undef ONE
#undef TQN_PAIR
#undef MRZ_PAIR
#undef MRZ_TEST_TYPE
  return calls;
}

}  // namespace mrz_test
