// Writes the SQL of the example measurement database to standard output: two segments of three
// days of 5-minute ist readings with four blood readings a day and a little noise, and a third
// segment with ist readings only.
#include <cstdio>

#include "examples/model_data.h"

int main() {
  ModelData data;
  data.noise = 0.02;
  data.noiseSeed = 2024;
  data.segments = {
      {.segmentId = 101, .firstDay = 0, .days = 3, .bloodEveryHours = 6},
      {.segmentId = 102, .firstDay = 4, .days = 3, .bloodEveryHours = 6},
      {.segmentId = 103, .firstDay = 8, .days = 1, .withBlood = false},
  };
  std::fputs(modelDatabaseSql(data).c_str(), stdout);
  return 0;
}
