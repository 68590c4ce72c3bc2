#include "store/database.h"

int32_t segmentCount = 0;
bool openDatabase(sqlite3**, const char*) { return false; }
int countSegmentRow(void*, int, char**, char**) { return 0; }
sqlite3* openConnection() { return nullptr; }
void forgetConnection() {}
