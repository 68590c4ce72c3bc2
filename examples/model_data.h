// Measurement databases made from the model itself, for the example and the end-to-end tests.
//
// The ist series is a smooth daily curve sampled every 5 minutes; each blood reading is the
// model's estimate for a known parameter set, computed through the Akima spline of exactly the
// ist values that the tool will read back. Without noise the known set therefore rates ~0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fitting/parameter_set.h"

struct ModelSegment {
  std::int64_t segmentId = 1;
  int firstDay = 0;  // days after the first day of the data
  int days = 2;
  bool withBlood = true;
  bool withIst = true;
  int bloodEveryHours = 6;
};

struct ModelData {
  // p, cg, c, dt, h, k of the curve (element 6 unused).
  ParameterSet truth = {1.2, 0.02, 0.4, 0.004, 0.01, 0.05, 0.0};
  std::vector<ModelSegment> segments = {ModelSegment{}};
  // Relative noise of the blood readings (standard deviation); 0 gives exact readings.
  double noise = 0.0;
  uint32_t noiseSeed = 1;
};

// SQL that creates measuredvalue and difuse2params and fills measuredvalue. Times are
// converted with the process's local time zone, as the tool will read them back.
std::string modelDatabaseSql(const ModelData& data);

// The contents of a bounds file: each truth value with the given relative margin either side.
std::string boundsFileAround(const ParameterSet& truth, double margin);
