// Console output of the whole tool.
//
// Every message goes through these two functions so that the order on a console that shows
// both streams is the order in which the tool wrote them: standard output is flushed before
// anything reaches standard error.
#pragma once

void printOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
