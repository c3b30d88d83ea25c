// The filter sequence of the first open of a parallel port, built from the
// package's data file "port_filter.txt". Private to velport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::port {

inline constexpr size_t kFilterSequenceSize = 45;

// The 45 bytes described by the file's text; empty with `error` set when the
// description breaks a rule.
std::vector<uint8_t> buildFilterSequence(std::string_view description, std::string& error);

// The sequence this process sends (read from the package data once); empty
// when there is none.
std::vector<uint8_t> filterSequence();
// Replaces it (nothing: back to the package data). For tests.
void setFilterSequenceForTesting(std::optional<std::vector<uint8_t>> sequence);

} // namespace vel::port
