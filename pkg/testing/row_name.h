// Names for the rows of parameterised tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace opsagent::testing {

// `text` as a test name: every character but ASCII letters and digits
// becomes '_' ("peer closes in a header" -> "peer_closes_in_a_header").
std::string RowName(std::string_view text);

// The name generator for a table whose rows have a `name` field:
//   INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ValuesIn(kCases), RowNames());
struct RowNames {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return RowName(info.param.Name);
  }
};

}  // namespace opsagent::testing
