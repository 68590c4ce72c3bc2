#include "store/zone_offsets.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t kNoChanges = std::numeric_limits<std::int64_t>::max();

std::int64_t yearStart(std::int64_t year) {
  return daysFromCivil(year, 1, 1) * kSecondsPerDay;
}

// A date rule of a POSIX rule string and the time of day (local) of the change.
struct ChangeRule {
  char kind = 'J';  // 'J': Jn, day 1-365 not counting 29 February; 'N': n, day 0-365; 'M': Mm.w.d
  int day = 0;      // J and N: the day; M: the weekday 0-6 (Sunday 0)
  int month = 0;    // M only
  int week = 0;     // M only, 5 the last
  std::int64_t time = 2 * kSecondsPerHour;
};

struct PosixRule {
  std::int64_t standardOffset = 0;  // local clock minus UTC, in seconds
  bool summerTime = false;
  std::int64_t summerOffset = 0;
  ChangeRule start;  // into summer time, on the standard clock
  ChangeRule end;    // out of it, on the summer clock
};

// Reads an unsigned number of at most five digits.
bool readNumber(std::string_view& text, int& value) {
  std::size_t digits = 0;
  value = 0;
  while (digits < text.size() && digits < 5 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + (text[digits++] - '0');
  }
  text.remove_prefix(digits);
  return digits > 0;
}

// [+-]hh[:mm[:ss]] with hours up to maxHours, as seconds with the sign as written.
bool readTimeOfDay(std::string_view& text, int maxHours, std::int64_t& seconds) {
  int sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  int hours = 0;
  int minutes = 0;
  int secs = 0;
  if (!readNumber(text, hours) || hours > maxHours) return false;
  if (!text.empty() && text[0] == ':') {
    text.remove_prefix(1);
    if (!readNumber(text, minutes) || minutes > 59) return false;
    if (!text.empty() && text[0] == ':') {
      text.remove_prefix(1);
      if (!readNumber(text, secs) || secs > 59) return false;
    }
  }
  seconds = sign * (std::int64_t{hours} * kSecondsPerHour + minutes * 60 + secs);
  return true;
}

bool readZoneAbbreviation(std::string_view& text) {
  std::size_t length = 0;
  if (!text.empty() && text[0] == '<') {
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    for (std::size_t i = 1; i < close; ++i) {
      const char c = text[i];
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '+' && c != '-') return false;
    }
    text.remove_prefix(close + 1);
    return true;
  }
  while (length < text.size() && ((text[length] >= 'a' && text[length] <= 'z') ||
                                  (text[length] >= 'A' && text[length] <= 'Z'))) {
    ++length;
  }
  text.remove_prefix(length);
  return length >= 3;
}

bool readChangeRule(std::string_view& text, ChangeRule& rule) {
  if (text.empty() || text[0] != ',') return false;
  text.remove_prefix(1);
  if (!text.empty() && text[0] == 'M') {
    text.remove_prefix(1);
    rule.kind = 'M';
    if (!readNumber(text, rule.month) || rule.month < 1 || rule.month > 12) return false;
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
    if (!readNumber(text, rule.week) || rule.week < 1 || rule.week > 5) return false;
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
    if (!readNumber(text, rule.day) || rule.day > 6) return false;
  } else {
    rule.kind = !text.empty() && text[0] == 'J' ? 'J' : 'N';
    if (rule.kind == 'J') text.remove_prefix(1);
    if (!readNumber(text, rule.day) || rule.day > 365 || (rule.kind == 'J' && rule.day == 0)) {
      return false;
    }
  }
  if (!text.empty() && text[0] == '/') {
    text.remove_prefix(1);
    return readTimeOfDay(text, 167, rule.time);
  }
  return true;
}

// A rule string of the full form only: a summer time without its two change rules would make
// glibc read a further file ("posixrules"), and that case is left to mktime.
std::optional<PosixRule> readPosixRule(std::string_view text) {
  PosixRule rule;
  std::int64_t written = 0;
  if (!readZoneAbbreviation(text) || !readTimeOfDay(text, 24, written)) return std::nullopt;
  rule.standardOffset = -written;  // POSIX counts west of Greenwich
  if (text.empty()) return rule;
  if (!readZoneAbbreviation(text)) return std::nullopt;
  rule.summerTime = true;
  rule.summerOffset = rule.standardOffset + kSecondsPerHour;
  if (!text.empty() && text[0] != ',') {
    if (!readTimeOfDay(text, 24, written)) return std::nullopt;
    rule.summerOffset = -written;
  }
  if (!readChangeRule(text, rule.start) || !readChangeRule(text, rule.end) || !text.empty()) {
    return std::nullopt;
  }
  return rule;
}

// The instant of a change in the given year, computed as glibc does: the day from the rule,
// at the rule's time on the clock in force before the change. glibc counts the days of the years
// up to 1970 from 1 January 1970 (by the year's own calendar), so their changes fall in 1970 or
// just before it.
std::int64_t changeInstant(const ChangeRule& rule, std::int64_t year, std::int64_t offsetBefore) {
  std::int64_t day = 0;  // from 1 January
  if (rule.kind == 'J') {
    day = rule.day - 1 + (rule.day >= 60 && isLeapYear(static_cast<int>(year)) ? 1 : 0);
  } else if (rule.kind == 'N') {
    day = rule.day;
  } else {
    const std::int64_t first = daysFromCivil(year, rule.month, 1);
    const std::int64_t weekdayOfFirst = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    std::int64_t dayOfMonth = (rule.day - weekdayOfFirst + 7) % 7;
    const int length = daysInMonth(static_cast<int>(year), rule.month);
    for (int week = 1; week < rule.week && dayOfMonth + 7 < length; ++week) dayOfMonth += 7;
    day = first - daysFromCivil(year, 1, 1) + dayOfMonth;
  }
  return yearStart(std::max<std::int64_t>(year, 1970)) + day * kSecondsPerDay + rule.time -
         offsetBefore;
}

// Adds the instants at which a rule may change the offset in [from, until): glibc works out the
// two changes of the UTC year of each instant, so the start of each year may be one too.
void addRuleChanges(const PosixRule& rule, std::int64_t firstYear, std::int64_t lastYear,
                    std::int64_t from, std::vector<std::int64_t>& changes) {
  if (!rule.summerTime) return;
  for (std::int64_t year = firstYear; year <= lastYear; ++year) {
    const std::int64_t begin = yearStart(year);
    const std::int64_t next = yearStart(year + 1);
    for (const std::int64_t t : {begin, changeInstant(rule.start, year, rule.standardOffset),
                                 changeInstant(rule.end, year, rule.summerOffset)}) {
      if (t >= begin && t < next && t >= from) changes.push_back(t);
    }
  }
}

std::int64_t shortestGap(std::vector<std::int64_t>& changes) {
  std::sort(changes.begin(), changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  std::int64_t shortest = kNoChanges;
  for (std::size_t i = 1; i < changes.size(); ++i) {
    // Sorted, so the difference is not negative; taken unsigned, since times far apart (in a
    // damaged file) would overflow a signed one.
    const std::uint64_t gap =
        static_cast<std::uint64_t>(changes[i]) - static_cast<std::uint64_t>(changes[i - 1]);
    if (gap < static_cast<std::uint64_t>(shortest)) shortest = static_cast<std::int64_t>(gap);
  }
  return shortest;
}

// The calendar repeats every 400 years, so a rule's gaps all show within 401 of them.
constexpr std::int64_t kCalendarCycle = 400;

std::optional<std::int64_t> shortestGapOfRule(std::string_view text) {
  const std::optional<PosixRule> rule = readPosixRule(text);
  if (!rule) return std::nullopt;
  std::vector<std::int64_t> changes;
  // Before 1969 a year's changes fall outside it, so only its start may change the offset; 1969
  // may hold changes of its own, and from 1971 on the changes follow the calendar.
  addRuleChanges(*rule, 1969, 1971 + kCalendarCycle, yearStart(1969), changes);
  return shortestGap(changes);
}

std::int64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  if (size == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<std::int64_t>(value);
}

// A zone file (TZif): its transitions that change the offset, its leap seconds, and after the
// last transition the changes of its rule string, which glibc follows from there on.
std::optional<std::int64_t> shortestGapOfZoneFile(std::string_view bytes) {
  constexpr std::size_t kHeader = 44;
  if (bytes.size() < kHeader) return std::nullopt;
  std::size_t at = 0;
  std::size_t timeSize = 4;
  // The counts are unsigned 32-bit numbers, so no size computed from them can wrap around.
  const auto counts = [&](std::size_t header, std::size_t i) {
    return static_cast<std::size_t>(
        static_cast<std::uint32_t>(bigEndian(bytes, header + 20 + 4 * i, 4)));
  };
  const auto dataSize = [&](std::size_t header, std::size_t size) {
    return counts(header, 3) * (size + 1) + counts(header, 4) * 6 + counts(header, 5) +
           counts(header, 2) * (size + 4) + counts(header, 1) + counts(header, 0);
  };
  if (bytes[4] != '\0') {  // version 2 or later: the 64-bit data follows the 32-bit data
    at = kHeader + dataSize(0, 4);
    timeSize = 8;
    if (bytes.size() < at + kHeader || bytes.substr(at, 4) != "TZif") return std::nullopt;
  }
  const std::size_t transitions = counts(at, 3);
  const std::size_t types = counts(at, 4);
  const std::size_t leaps = counts(at, 2);
  const std::size_t end = at + kHeader + dataSize(at, timeSize);
  if (end > bytes.size() || types == 0) return std::nullopt;

  const std::size_t timesAt = at + kHeader;
  const std::size_t indicesAt = timesAt + transitions * timeSize;
  const std::size_t typesAt = indicesAt + transitions;
  const std::size_t leapsAt = typesAt + types * 6 + counts(at, 5);
  std::vector<std::int64_t> changes;
  std::int64_t previousOffset = 0;
  for (std::size_t i = 0; i < transitions; ++i) {
    const auto type = static_cast<std::size_t>(static_cast<unsigned char>(bytes[indicesAt + i]));
    if (type >= types) return std::nullopt;
    const std::int64_t offset = bigEndian(bytes, typesAt + type * 6, 4);
    if (i == 0 || offset != previousOffset)
      changes.push_back(bigEndian(bytes, timesAt + i * timeSize, timeSize));
    previousOffset = offset;
  }
  for (std::size_t i = 0; i < leaps; ++i) {
    changes.push_back(bigEndian(bytes, leapsAt + i * (timeSize + 4), timeSize));
  }
  if (timeSize == 8 && transitions > 0) {
    // The rule string sits between two newlines after the data; empty means none.
    if (end >= bytes.size() || bytes[end] != '\n') return std::nullopt;
    const std::size_t close = bytes.find('\n', end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view text = bytes.substr(end + 1, close - end - 1);
    if (!text.empty()) {
      const std::optional<PosixRule> rule = readPosixRule(text);
      if (!rule) return std::nullopt;
      const std::int64_t last = bigEndian(bytes, timesAt + (transitions - 1) * timeSize, 8);
      // No later than the year of the last transition (rounded down, before 1970 too). Far
      // beyond any calendar in use the file is not trusted.
      constexpr std::int64_t kLongestYear = 366 * kSecondsPerDay;
      constexpr std::int64_t kFarthest = 1000000 * kLongestYear;
      if (last < -kFarthest || last > kFarthest) return std::nullopt;
      const std::int64_t lastYear =
          (last >= 0 ? last : last - kLongestYear + 1) / kLongestYear + 1970 - 1;
      addRuleChanges(*rule, lastYear, lastYear + kCalendarCycle + 3, last, changes);
      // A rule in force before 1971 also has glibc's changes of 1969 and 1970, and a whole cycle
      // of the calendar after them.
      if (lastYear < 1971) addRuleChanges(*rule, 1969, 1971 + kCalendarCycle, last, changes);
    }
  }
  return shortestGap(changes);
}

struct FileContents {
  bool missing = false;              // no such file: glibc then reads TZ as a rule, or takes UTC
  std::optional<std::string> bytes;  // no value: missing, or it could not be read
};

FileContents readWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             std::fclose);
  if (!file) {
    const bool missing =
        errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == EACCES;
    return {.missing = missing, .bytes = std::nullopt};
  }
  std::string bytes;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0 &&
         bytes.size() < (1u << 20)) {
    bytes.append(buffer, read);
  }
  if (std::ferror(file.get())) return {.missing = false, .bytes = std::nullopt};
  return {.missing = false, .bytes = std::move(bytes)};
}

// A clock reading as a count of seconds, as if the clock ran on UTC.
std::int64_t clockSeconds(const std::tm& tm) {
  return daysFromCivil(std::int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday) *
             kSecondsPerDay +
         std::int64_t{tm.tm_hour} * kSecondsPerHour + tm.tm_min * 60 + tm.tm_sec;
}

// tzset, when it reads the zone (at the first call for a value of TZ; with TZ unset, again after
// the zone file changed), takes UTC without a word if an allocation fails on the way, and every
// reading would then convert as UTC. Only errno shows it.
void readZone() {
  errno = 0;
  tzset();
  if (errno == ENOMEM) throw std::bad_alloc();
}

}  // namespace

std::optional<std::int64_t> shortestChangeGap(const char* tz) {
  constexpr const char* kDefaultZone = "/etc/localtime";
  std::string name = tz == nullptr ? kDefaultZone : *tz == '\0' ? "Universal" : tz;
  if (name[0] == ':') name.erase(0, 1);
  std::string path = name.empty() ? kDefaultZone : name;
  if (path[0] != '/') {
    const char* folder = std::getenv("TZDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo") +
           "/" + path;
  }
  const FileContents file = readWholeFile(path);
  // A file that exists but cannot be read now may read well for glibc a moment later.
  if (!file.bytes && !file.missing) return std::nullopt;
  const std::optional<std::string>& bytes = file.bytes;
  if (bytes && bytes->size() >= 4 && bytes->compare(0, 4, "TZif") == 0) {
    return shortestGapOfZoneFile(*bytes);
  }
  if (name.empty() || name == kDefaultZone) return kNoChanges;  // glibc falls back to UTC
  return shortestGapOfRule(name);
}

void ZoneOffsets::rebuild(const char* tz) {
  // What can fail (glibc's reading of the zone, reading the zone's rules, copying the setting)
  // comes first, so that running out of memory leaves the memo as it was. The zone is read here,
  // before any localtime_r or mktime of this setting, so that mktime never reads it unchecked.
  readZone();
  const std::optional<std::int64_t> gap = shortestChangeGap(tz);
  std::string setting = tz != nullptr ? tz : "";
  const bool sameSetting = built_ && (tz == nullptr ? !tzSet_ : tzSet_ && tz_ == tz);
  if (!sameSetting) hasLastWithoutMktime_ = false;
  built_ = true;
  tzSet_ = tz != nullptr;
  tz_.swap(setting);
  builtAt_ = coarseSeconds();
  runs_.clear();
  hint_ = 0;
  usable_ = gap && *gap >= kFinestGrid;
  gridStep_ = usable_ ? std::min(kGridStep, *gap) : kGridStep;
}

std::optional<std::int64_t> ZoneOffsets::searchRuns(std::int64_t clock) {
  const std::int64_t low = clock - kMaxOffset;
  const std::int64_t high = clock + kMaxOffset;
  if (!cover(low, high)) return std::nullopt;

  auto run = std::upper_bound(runs_.begin(), runs_.end(), low,
                              [](std::int64_t t, const Run& r) { return t < r.first; });
  std::size_t i = static_cast<std::size_t>(run - runs_.begin()) - 1;
  int preimages = 0;
  std::int64_t instant = 0;
  for (; i < runs_.size() && runs_[i].first <= high; ++i) {
    const std::int64_t candidate = clock - runs_[i].offset;
    if (runs_[i].first <= candidate && candidate <= runEnd(i)) {
      ++preimages;
      instant = candidate;
      hint_ = i;
    }
  }
  if (preimages != 1) return std::nullopt;
  return instant;
}

void ZoneOffsets::beforeMktime() {
  // With TZ set, glibc reads the zone only for a new value, which rebuild has read.
  if (!tzSet_) readZone();
  if (!hasLastWithoutMktime_) return;
  std::tm tm{};
  tm.tm_year = lastWithoutMktime_.year;
  tm.tm_mon = lastWithoutMktime_.month;
  tm.tm_mday = lastWithoutMktime_.day;
  tm.tm_hour = lastWithoutMktime_.hour;
  tm.tm_min = lastWithoutMktime_.minute;
  tm.tm_sec = lastWithoutMktime_.second;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  hasLastWithoutMktime_ = false;
}

std::int64_t ZoneOffsets::coarseSeconds() {
  timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return now.tv_sec;
}

std::optional<std::int64_t> ZoneOffsets::offsetAt(std::int64_t instant) {
  --credit_;
  const std::time_t t = static_cast<std::time_t>(instant);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  const std::int64_t offset = clockSeconds(tm) - instant;
  if (offset < -kMaxOffset || offset > kMaxOffset) return std::nullopt;
  return offset;
}

bool ZoneOffsets::cover(std::int64_t low, std::int64_t high) {
  if (!usable_) return false;
  if (!runs_.empty() && begin_ <= low && high <= end_) return true;
  const bool near = !runs_.empty() && low <= end_ + kLearnAhead && high >= begin_ - kLearnAhead;
  const std::int64_t span =
      near ? std::max<std::int64_t>(high - end_, 0) + std::max<std::int64_t>(begin_ - low, 0)
           : high - low;
  const std::int64_t cost = span / gridStep_ + 2 + kTzsetCost;
  if (credit_ < cost) return false;
  const std::int64_t ahead = credit_ >= cost + 2 * (kLearnAhead / gridStep_) ? kLearnAhead : 0;
  credit_ -= kTzsetCost;
  readZone();
  if (!near) {
    runs_.clear();
    hint_ = 0;
    begin_ = end_ = low - (low % gridStep_ + gridStep_) % gridStep_;
    const std::optional<std::int64_t> offset = offsetAt(begin_);
    if (!offset) return giveUp();
    runs_.push_back({begin_, *offset});
  }
  if (high > end_ && !learnForward(high + ahead)) return giveUp();
  if (low < begin_ && !learnBackward(low - ahead)) return giveUp();
  return true;
}

bool ZoneOffsets::giveUp() {
  usable_ = false;
  runs_.clear();
  return false;
}

std::optional<std::int64_t> ZoneOffsets::changeBetween(std::int64_t before,
                                                       std::int64_t beforeOffset,
                                                       std::int64_t after,
                                                       std::int64_t afterOffset) {
  while (after - before > 1) {
    const std::int64_t middle = before + (after - before) / 2;
    const std::optional<std::int64_t> offset = offsetAt(middle);
    if (offset == beforeOffset) {
      before = middle;
    } else if (offset == afterOffset) {
      after = middle;
    } else {
      return std::nullopt;
    }
  }
  return after;
}

bool ZoneOffsets::learnForward(std::int64_t until) {
  while (end_ < until) {
    const std::int64_t next = end_ + gridStep_;
    const std::optional<std::int64_t> offset = offsetAt(next);
    if (!offset) return false;
    if (*offset != runs_.back().offset) {
      const std::optional<std::int64_t> change =
          changeBetween(end_, runs_.back().offset, next, *offset);
      if (!change) return false;
      runs_.push_back({*change, *offset});
    }
    end_ = next;
  }
  return true;
}

bool ZoneOffsets::learnBackward(std::int64_t until) {
  while (begin_ > until) {
    const std::int64_t previous = begin_ - gridStep_;
    const std::optional<std::int64_t> offset = offsetAt(previous);
    if (!offset) return false;
    if (*offset != runs_.front().offset) {
      const std::optional<std::int64_t> change =
          changeBetween(previous, *offset, begin_, runs_.front().offset);
      if (!change) return false;
      runs_.front().first = *change;
      runs_.insert(runs_.begin(), Run{previous, *offset});
      ++hint_;
    } else {
      runs_.front().first = previous;
    }
    begin_ = previous;
  }
  return true;
}
