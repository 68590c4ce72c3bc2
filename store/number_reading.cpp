#include "store/number_reading.h"

DecimalReading readDecimal(std::string_view) { return {}; }
double readDecimalValue(const char* text) { return text ? readDecimal(text).value : 0.0; }
int32_t readInteger(std::string_view) { return 0; }
