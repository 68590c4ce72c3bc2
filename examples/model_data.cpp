/*
 * Builds the SQL text of a test measurement database whose blood readings come from the model
 * itself, plus matching bounds-file text. Each segment samples istCurve every 5 minutes and turns
 * each sample into four-decimal text. The times and values are parsed back from that same text, so
 * the spline is built from exactly what the tool will later read. With withBlood, an Akima spline
 * over those values gives each blood reading as the truth set's estimate, optionally scaled by
 * seeded Gaussian noise.
 */
#include "examples/model_data.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "fitting/bounds_file.h"
#include "fitting/spline_metric.h"
#include "store/number_reading.h"
#include "store/sql_statements.h"
#include "store/time_conversion.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A glucose-like ist curve in mmol/L: a daily swing plus faster meal-sized bumps.
double istCurve(double minutes) {
  // Minutes become days, so the three sines have periods of 1, 1/3 and 1/7 day; minute 720 gives
  // day 0.5.
  const double day = minutes / 1440.0;
  return 7.0 + 2.0 * std::sin(2.0 * kPi * day) + 1.2 * std::sin(2.0 * kPi * day * 3.0 + 0.7) +
         0.4 * std::sin(2.0 * kPi * day * 7.0 + 1.9);
}

std::string measuredAtText(int dayIndex, int minuteOfDay) {
  // Days from 2024-01-08 (January: no daylight-saving change in the data).
  int year = 2024, month = 1, day = 8 + dayIndex;
  // 2024 is a leap year, hence 29; dayIndex 30 gives day 38, which the loop turns into February 7.
  static const int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  while (day > kDaysIn[month - 1]) {
    day -= kDaysIn[month - 1];
    ++month;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00", year, month, day,
                minuteOfDay / 60, minuteOfDay % 60);
  return text;
}

// The model's estimate of a blood reading at time t, as the metric computes it. The blood times
// are chosen so that every spline evaluation succeeds and x stays inside the ist range.
double modelEstimate(const IstSpline& spline, const ParameterSet& set, double t) {
  // Element 4 is h, in days like the spline's times.
  const double h = set[4];
  const double it = alglib::spline1dcalc(spline.spline, t);
  const double ith = alglib::spline1dcalc(spline.spline, t - h);
  const double x = shiftedTime(set, t, it, ith);
  return estimateBlood(set, it, alglib::spline1dcalc(spline.spline, x));
}

}  // namespace

std::string modelDatabaseSql(const ModelData& data) {
  std::string sql = std::string(measurementTablesSql) + "BEGIN;\n";
  std::mt19937 noiseEngine(data.noiseSeed);
  std::normal_distribution<double> noise(0.0, data.noise);
  char row[160];

  for (const ModelSegment& segment : data.segments) {
    std::vector<double> times, values;
    std::vector<std::string> texts;
    for (int d = 0; d < segment.days; ++d) {
      for (int minute = 0; minute < 1440; minute += 5) {
        const int dayIndex = segment.firstDay + d;
        char value[32];
        std::snprintf(value, sizeof value, "%.4f", istCurve(dayIndex * 1440.0 + minute));
        texts.push_back(measuredAtText(dayIndex, minute));
        times.push_back(*parseMeasuredAt(texts.back()));
        // The value is read back from the four-decimal text, not taken from the raw double.
        values.push_back(readDecimal(value).value);
        if (segment.withIst) {
          std::snprintf(row, sizeof row,
                        "INSERT INTO measuredvalue (measuredat, ist, segmentid) "
                        "VALUES ('%s', %s, %lld);\n",
                        texts.back().c_str(), value, static_cast<long long>(segment.segmentId));
          sql += row;
        }
      }
    }
    if (!segment.withBlood) continue;
    const IstSpline spline = buildIstSpline(times, values);
    // Skip the first and last hours so the shifted times stay inside the ist range.
    const size_t step = static_cast<size_t>(segment.bloodEveryHours) * 12;
    // With 6 hours, step is 72 samples and j starts at 36 (03:00). Over 3 days (864 samples) j
    // runs 36, 108, … 828, giving 12 readings.
    for (size_t j = step / 2; j + 12 < times.size(); j += step) {
      double blood = modelEstimate(spline, data.truth, times[j]);
      // The engine is shared across segments, so a reading's noise depends on every reading drawn
      // before it.
      if (data.noise > 0) blood *= 1.0 + noise(noiseEngine);
      std::snprintf(row, sizeof row,
                    "INSERT INTO measuredvalue (measuredat, blood, segmentid) "
                    "VALUES ('%s', %.17g, %lld);\n",
                    texts[j].c_str(), blood, static_cast<long long>(segment.segmentId));
      sql += row;
    }
  }
  sql += "COMMIT;\n";
  return sql;
}

std::string boundsFileAround(const ParameterSet& truth, double margin) {
  std::string text = "# Bounds around the known parameters\n";
  char line[96];
  for (int i = 0; i < parameterCount; ++i) {
    // Spread is relative to the value's size; a truth of 0 gives equal bounds. h = 0.01 with
    // margin 0.5 gives 0.005 to 0.015.
    const double spread = std::fabs(truth[i]) * margin;
    std::snprintf(line, sizeof line, "%s min=%.17g\n%s max=%.17g\n", parameterNames[i],
                  truth[i] - spread, parameterNames[i], truth[i] + spread);
    text += line;
  }
  return text;
}
