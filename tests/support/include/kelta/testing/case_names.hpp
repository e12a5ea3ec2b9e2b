// Names for the cases of a value-parameterised table that stay the same from build to build.
// Without a name generator, CTest names a case after the printed bytes of its parameter, which
// hold heap addresses, so `ctest -R` patterns and the recorded test costs never carry over.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelta_testing {

// `text` as part of a GoogleTest name: letters and digits kept, every other run of characters
// one underscore, at most 60 characters; possibly empty.
inline std::string name_part(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= 60) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The name generator of a table whose cases carry a `name` field.
struct CaseNamed {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    std::string name = name_part(info.param.name);
    return name.empty() ? "case" + std::to_string(info.index) : name;
  }
};

// The name generator of a table whose cases carry no name: the case's position, then the
// text of the field `Field` that tells the cases apart (positions keep two texts that read
// alike once cut apart).
template <auto Field>
struct CaseNamedBy {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    std::string name = name_part(info.param.*Field);
    return std::to_string(info.index) + (name.empty() ? "" : "_" + name);
  }
};

}  // namespace kelta_testing
