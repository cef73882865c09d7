#pragma once
// The program version that logs, summaries and diagnostics report: four
// numbers joined by "." like a Windows file version.
namespace tw {

inline constexpr const char* kProgramVersion = "1.0.0.0";

}  // namespace tw
