#pragma once
// Round trips through a settings table: every scalar row of the production
// table set away from the value a fresh owner holds, then compared row by
// row with an owner that read the saved file back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "core/settings_table.h"

namespace tw::test {

// A value the row can store and read back that differs from `fresh`: a
// flipped flag, the next number in the row's range, a text naming the key,
// noon of the next day.
template <typename Owner>
TSettingValue OtherValue(const TSettingRow<Owner>& row, const TSettingValue& fresh) {
  if (const bool* b = std::get_if<bool>(&fresh)) return !*b;
  if (const int64_t* n = std::get_if<int64_t>(&fresh))
    return row.Max >= 0 ? (*n + 1) % (row.Max + 1) : *n + 7;
  if (const double* t = std::get_if<double>(&fresh)) return std::floor(*t) + 1.5;
  const std::string& text = std::get<std::string>(fresh);
  return text.empty() ? std::string(row.Key) + " value" : text + " changed";
}

// Rows that are both read and written as one value.
template <typename Owner>
bool RoundTrips(const TSettingRow<Owner>& row) {
  return row.Get && row.Save;
}

// The value of every row in row order; empty text for rows that do not
// round-trip. For owners that cannot be copied or made twice.
template <typename Owner>
std::vector<TSettingValue> RowValues(const std::vector<TSettingRow<Owner>>& rows,
                                     const Owner& owner) {
  std::vector<TSettingValue> values;
  for (const auto& row : rows) values.push_back(RoundTrips(row) ? row.Get(owner) : "");
  return values;
}

// Sets every scalar row of `rows` away from `fresh` (RowValues of an owner
// as it is made).
template <typename Owner>
void SetEveryRowAway(const std::vector<TSettingRow<Owner>>& rows,
                     const std::vector<TSettingValue>& fresh, Owner& owner) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (RoundTrips(rows[i])) rows[i].Set(owner, OtherValue(rows[i], fresh[i]));
}

// Every scalar row holds in `loaded` what it held in `saved`, and not its
// fresh value.
template <typename Owner>
void ExpectEveryRowKept(const std::vector<TSettingRow<Owner>>& rows,
                        const std::vector<TSettingValue>& fresh,
                        const std::vector<TSettingValue>& saved, const Owner& loaded) {
  int scalar_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!RoundTrips(rows[i])) continue;
    ++scalar_rows;
    const TSettingValue now = rows[i].Get(loaded);
    EXPECT_TRUE(now == saved[i]) << "key " << rows[i].Key << " changed";
    EXPECT_FALSE(now == fresh[i]) << "key " << rows[i].Key << " kept its default";
  }
  EXPECT_GT(scalar_rows, 0);
}

}  // namespace tw::test
