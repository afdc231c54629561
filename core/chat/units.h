// The unit table of unit conversion and its lookup and conversion rule.
//
// A quantity v in a unit is v * factor + offset in its category's base unit (metre, kilogram,
// litre, square metre, second, metre per second, byte, kelvin). The table order decides lookups:
// the first row with an equal alias wins. Only units of one category convert into each other.
#pragma once

#include <array>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

namespace lorvex::chat {

enum class UnitCategory { Length, Mass, Volume, Area, Time, Speed, DataSize, Temperature };

struct Unit {
  std::span<const std::string_view> aliases;  // lower case
  double factor;
  double offset;
  UnitCategory category;
};

enum class UnitError { UnknownUnit, CategoryMismatch, OutOfRange };

std::string_view unit_error_text(UnitError e);

inline constexpr std::size_t kUnitCount = 60;
std::span<const Unit> unit_table();

// Trims (Unicode white space), folds ASCII letters to lower case and returns the first row
// with an equal alias.
std::expected<const Unit*, UnitError> lookup_unit(std::string_view name);
std::expected<double, UnitError> convert_units(double value, std::string_view from,
                                               std::string_view to);

}  // namespace lorvex::chat
