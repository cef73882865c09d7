#pragma once
// Round trips through a settings table: every scalar row of the production
// table set away from the value a fresh owner holds, then compared row by
// row with an owner that read the saved file back.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/settings_table.h"

namespace tw::test {

// A value the row can store and read back that differs from `fresh`: a
// flipped flag, the next number in the row's range, a text naming the key.
template <typename Owner>
TSettingValue OtherValue(const TSettingRow<Owner>& row, const TSettingValue& fresh) {
  if (const bool* b = std::get_if<bool>(&fresh)) return !*b;
  if (const int64_t* n = std::get_if<int64_t>(&fresh))
    return row.Max >= 0 ? (*n + 1) % (row.Max + 1) : *n + 7;
  const std::string& text = std::get<std::string>(fresh);
  return text.empty() ? std::string(row.Key) + " value" : text + " changed";
}

// Rows that are both read and written as one value.
template <typename Owner>
bool RoundTrips(const TSettingRow<Owner>& row) {
  return row.Get && row.Save;
}

// Sets every scalar row of `rows` away from what `fresh` holds.
template <typename Owner>
void SetEveryRowAway(const std::vector<TSettingRow<Owner>>& rows, const Owner& fresh,
                     Owner& owner) {
  for (const auto& row : rows)
    if (RoundTrips(row)) row.Set(owner, OtherValue(row, row.Get(fresh)));
}

// Every scalar row holds the same in both owners and differs from `fresh`.
template <typename Owner>
void ExpectEveryRowKept(const std::vector<TSettingRow<Owner>>& rows, const Owner& fresh,
                        const Owner& saved, const Owner& loaded) {
  int scalar_rows = 0;
  for (const auto& row : rows) {
    if (!RoundTrips(row)) continue;
    ++scalar_rows;
    EXPECT_TRUE(row.Get(saved) == row.Get(loaded)) << "key " << row.Key << " changed";
    EXPECT_FALSE(row.Get(loaded) == row.Get(fresh)) << "key " << row.Key << " kept its default";
  }
  EXPECT_GT(scalar_rows, 0);
}

}  // namespace tw::test
