// One run: bounds, database, measurements, fit, close, key prompt.
#pragma once

#include <sqlite3.h>

#include "app/command_line.h"

// The number of iterations a run allows its search.
inline constexpr int runIterationLimit = 10000;

// The fitting step of a run: the iteration limit and the open connection.
using FitStep = void (*)(int iterationLimit, sqlite3* db);

// Runs the steps of one fit in order and ends the run through the key prompt. Running out of
// memory at any step ends the run there, with "Out of memory: nothing saved" and nothing stored.
// fit is the search of the run; tests may watch what the run hands it.
[[noreturn]] void runSequence(const CommandLine& commandLine);
[[noreturn]] void runSequence(const CommandLine& commandLine, FitStep fit);
