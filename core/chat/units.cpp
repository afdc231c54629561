// UNIT_TABLE: sixty units in lookup order. Factors that are not exact decimals (1/3, 10/3, 1/3.6,
// 5/9 ...) are the nearest doubles, and the Fahrenheit offset is stored as written, not
// recomputed, so that conversions reproduce the same bits everywhere.
#include "core/chat/units.h"

#include <cmath>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

using SV = std::string_view;
using C = UnitCategory;

// Unit holds only spans into these alias arrays, so they have to outlive the table. lookup_unit
// folds the typed name but not the alias, so an alias with an ASCII capital could never match.
constexpr SV kMm[] = {"mm", "毫米", "millimeter", "millimeters", "millimetre", "millimetres"};
constexpr SV kCm[] = {"cm", "厘米", "centimeter", "centimeters", "centimetre", "centimetres"};
constexpr SV kM[] = {"m", "米", "meter", "meters", "metre", "metres"};
constexpr SV kKm[] = {"km", "千米", "公里", "kilometer", "kilometers", "kilometre", "kilometres"};
constexpr SV kIn[] = {"in", "英寸", "inch", "inches"};
constexpr SV kFt[] = {"ft", "英尺", "foot", "feet"};
constexpr SV kYd[] = {"yd", "yard", "yards"};
constexpr SV kMi[] = {"mi", "英里", "mile", "miles"};
constexpr SV kNmi[] = {"nmi"};
// Aliases are compared whole, so "里" does not catch "公里", which belongs to kKm.
constexpr SV kLi[] = {"里", "li"};
constexpr SV kZhang[] = {"丈", "zhang"};
constexpr SV kChi[] = {"尺", "chi"};
constexpr SV kCun[] = {"寸", "cun"};
constexpr SV kMg[] = {"mg", "毫克", "milligram", "milligrams"};
constexpr SV kG[] = {"g", "克", "gram", "grams"};
constexpr SV kKg[] = {"kg", "千克", "公斤", "kilogram", "kilograms"};
constexpr SV kT[] = {"t", "吨", "tonne", "tonnes"};
constexpr SV kOz[] = {"oz", "盎司", "ounce", "ounces"};
constexpr SV kLb[] = {"lb", "磅", "lbs", "pound", "pounds"};
constexpr SV kJin[] = {"斤", "jin"};
constexpr SV kLiang[] = {"两", "liang"};
constexpr SV kMl[] = {"ml", "毫升", "milliliter", "milliliters", "millilitre", "millilitres"};
constexpr SV kL[] = {"l", "升", "liter", "liters", "litre", "litres"};
constexpr SV kM3[] = {"m3"};
constexpr SV kGal[] = {"gal", "gal(us)", "gallon", "gallons"};
constexpr SV kQt[] = {"qt"};
constexpr SV kPt[] = {"pt"};
constexpr SV kFloz[] = {"floz"};
constexpr SV kCup[] = {"cup", "cup(us)", "cups"};
constexpr SV kM2[] = {"m2", "平方米"};
constexpr SV kKm2[] = {"km2"};
constexpr SV kHa[] = {"ha", "公顷", "hectare", "hectares"};
constexpr SV kAcre[] = {"acre", "acres"};
constexpr SV kFt2[] = {"ft2"};
constexpr SV kMi2[] = {"mi2"};
constexpr SV kMu[] = {"亩", "mu"};
constexpr SV kMs[] = {"ms", "毫秒", "millisecond", "milliseconds"};
constexpr SV kS[] = {"s", "秒", "second", "seconds"};
constexpr SV kMin[] = {"min", "分钟", "minute", "minutes"};
constexpr SV kH[] = {"h", "小时", "hour", "hours"};
constexpr SV kD[] = {"d", "天", "day", "days"};
constexpr SV kWeek[] = {"week", "weeks", "周"};
constexpr SV kMps[] = {"m/s"};
constexpr SV kKmh[] = {"km/h", "kph"};
constexpr SV kMph[] = {"mph"};
constexpr SV kKn[] = {"kn"};
constexpr SV kFps[] = {"ft/s"};
constexpr SV kBit[] = {"bit"};
// Folding to lower case makes "Mb" and "MB" the same key, so the units from here to kTib count
// bytes: "b" is a byte, and a bit is reached only as "bit".
constexpr SV kB[] = {"b", "byte", "bytes", "字节"};
constexpr SV kKb[] = {"kb"};
constexpr SV kMb[] = {"mb"};
constexpr SV kGb[] = {"gb"};
constexpr SV kTb[] = {"tb"};
constexpr SV kKib[] = {"kib"};
constexpr SV kMib[] = {"mib"};
constexpr SV kGib[] = {"gib"};
constexpr SV kTib[] = {"tib"};
constexpr SV kK[] = {"k", "kelvin"};
// "℃" is a single character while "°c" is a sign and a letter; lookup does not turn one into the
// other, so both are listed. A plain "c" or "f" is not an alias.
constexpr SV kC[] = {"°c", "℃", "degc", "celsius", "摄氏度"};
constexpr SV kF[] = {"°f", "℉", "degf", "fahrenheit", "华氏度"};

// kUnitCount fixes the row count: an extra row does not compile without raising it, and raising it
// alone would leave a row with no aliases and factor 0. Rows stay grouped in UnitCategory order,
// which the unit test checks. Offsets are zero except for Celsius and Fahrenheit; the latter is
// 273.15 - 32 * 5/9, about 255.372.
const std::array<Unit, kUnitCount> kUnitTable = {{
    {kMm, 0.001, 0, C::Length},
    {kCm, 0.01, 0, C::Length},
    {kM, 1, 0, C::Length},
    {kKm, 1000, 0, C::Length},
    {kIn, 0.0254, 0, C::Length},
    {kFt, 0.3048, 0, C::Length},
    {kYd, 0.9144, 0, C::Length},
    {kMi, 1609.344, 0, C::Length},
    {kNmi, 1852, 0, C::Length},
    {kLi, 500, 0, C::Length},
    {kZhang, 10.0 / 3.0, 0, C::Length},
    {kChi, 1.0 / 3.0, 0, C::Length},
    {kCun, 1.0 / 30.0, 0, C::Length},
    {kMg, 0.000001, 0, C::Mass},
    {kG, 0.001, 0, C::Mass},
    {kKg, 1, 0, C::Mass},
    {kT, 1000, 0, C::Mass},
    {kOz, 0.028349523125, 0, C::Mass},
    {kLb, 0.45359237, 0, C::Mass},
    {kJin, 0.5, 0, C::Mass},
    {kLiang, 0.05, 0, C::Mass},
    {kMl, 0.001, 0, C::Volume},
    {kL, 1, 0, C::Volume},
    {kM3, 1000, 0, C::Volume},
    {kGal, 3.785411784, 0, C::Volume},
    {kQt, 0.946352946, 0, C::Volume},
    {kPt, 0.473176473, 0, C::Volume},
    {kFloz, 0.0295735295625, 0, C::Volume},
    {kCup, 0.2365882365, 0, C::Volume},
    {kM2, 1, 0, C::Area},
    {kKm2, 1000000, 0, C::Area},
    {kHa, 10000, 0, C::Area},
    {kAcre, 4046.8564224, 0, C::Area},
    {kFt2, 0.09290304, 0, C::Area},
    {kMi2, 2589988.110336, 0, C::Area},
    {kMu, 2000.0 / 3.0, 0, C::Area},
    {kMs, 0.001, 0, C::Time},
    {kS, 1, 0, C::Time},
    {kMin, 60, 0, C::Time},
    {kH, 3600, 0, C::Time},
    {kD, 86400, 0, C::Time},
    {kWeek, 604800, 0, C::Time},
    {kMps, 1, 0, C::Speed},
    {kKmh, 1 / 3.6, 0, C::Speed},
    {kMph, 0.44704, 0, C::Speed},
    {kKn, 1852.0 / 3600.0, 0, C::Speed},
    {kFps, 0.3048, 0, C::Speed},
    {kBit, 0.125, 0, C::DataSize},
    {kB, 1, 0, C::DataSize},
    {kKb, 1000, 0, C::DataSize},
    {kMb, 1000000, 0, C::DataSize},
    {kGb, 1000000000, 0, C::DataSize},
    {kTb, 1000000000000, 0, C::DataSize},
    {kKib, 1024, 0, C::DataSize},
    {kMib, 1048576, 0, C::DataSize},
    {kGib, 1073741824, 0, C::DataSize},
    {kTib, 1099511627776, 0, C::DataSize},
    {kK, 1, 0, C::Temperature},
    {kC, 1, 273.15, C::Temperature},
    {kF, 5.0 / 9.0, 255.37222222222223, C::Temperature},
}};

}  // namespace

std::string_view unit_error_text(UnitError e) {
  switch (e) {
    case UnitError::UnknownUnit:
      return "无法识别的单位名称";
    case UnitError::CategoryMismatch:
      return "两个单位的物理量类别不同，无法互相换算";
    case UnitError::OutOfRange:
      return "换算结果超出可计算范围";
  }
  return "";
}

// The table has static storage, so the span and the pointers from lookup_unit stay valid while the
// program runs and are not the caller's to free.
std::span<const Unit> unit_table() { return kUnitTable; }

std::expected<const Unit*, UnitError> lookup_unit(std::string_view name) {
  // Only the ends are trimmed and only ASCII is folded, so "k m" and full-width "ＫＭ" stay unknown.
  // An empty name matches no alias either.
  std::string key = helpers::ascii_lower(helpers::trim_white_space(name));
  for (const Unit& u : kUnitTable)
    for (std::string_view alias : u.aliases)
      if (alias == key) return &u;
  return std::unexpected(UnitError::UnknownUnit);
}

// Goes from the source unit to the base unit and on to the target. For 100 °c to °f the base is
// 100 * 1 + 273.15 = 373.15, and (373.15 - 255.372...) / (5/9) gives just under 212; the result is
// not rounded here.
std::expected<double, UnitError> convert_units(double value, std::string_view from,
                                               std::string_view to) {
  auto src = lookup_unit(from);
  if (!src) return std::unexpected(src.error());
  auto dst = lookup_unit(to);
  if (!dst) return std::unexpected(dst.error());
  // Has to precede the arithmetic, which would otherwise yield a meaningless number for 1 km to
  // kg: 1000 / 1 = 1000.
  if ((*src)->category != (*dst)->category) return std::unexpected(UnitError::CategoryMismatch);
  double base = value * (*src)->factor + (*src)->offset;
  double result = (base - (*dst)->offset) / (*dst)->factor;
  // Catches overflow, as with 1e308 tib to bit, where base is already infinite, and also a NaN or
  // infinite input value. No factor in the table is 0, so the division itself cannot be by zero.
  if (!std::isfinite(result)) return std::unexpected(UnitError::OutOfRange);
  return result;
}

}  // namespace lorvex::chat
