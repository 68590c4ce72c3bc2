// Owners for what SQLite hands out, so that no path (an early end included) leaks it.
#pragma once

#include <sqlite3.h>

#include <memory>

struct SqliteFree {
  void operator()(void* text) const { sqlite3_free(text); }
};

// An error text from sqlite3_exec or a statement text from sqlite3_mprintf.
using SqliteText = std::unique_ptr<char, SqliteFree>;
