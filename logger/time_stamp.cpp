#include "logger/time_stamp.h"

#include <time.h>

#include <cstring>
#include <ctime>

namespace {

// The zone that localtime_r applies, as the last tzset() left it: a change
// of the process's zone makes every thread format its seconds anew.
struct ZoneKey {
  long offset = 0;
  int daylight = 0;
  const char* standard_name = nullptr;
  const char* daylight_name = nullptr;

  static ZoneKey current() { return {::timezone, ::daylight, ::tzname[0], ::tzname[1]}; }
  bool operator==(const ZoneKey&) const = default;
};

// The text of one second, "YYYY-MM-DD_HH:MM:SS", kept per thread: every
// line of a second formats its date and time once, and no thread waits for
// the C library's time zone lock more than once a second.
struct SecondText {
  bool valid = false;
  std::time_t seconds = 0;
  ZoneKey zone;
  char text[32] = {};
  std::size_t length = 0;
};

const SecondText& local_second(std::time_t seconds) {
  thread_local SecondText cached;
  const ZoneKey zone = ZoneKey::current();
  if (cached.valid && cached.seconds == seconds && cached.zone == zone) return cached;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::memset(cached.text, 0, sizeof(cached.text));
  std::strftime(cached.text, sizeof(cached.text), "%Y-%m-%d_%H:%M:%S", &local);
  cached.length = std::strlen(cached.text);
  cached.seconds = seconds;
  // localtime_r may have read the zone for the first time.
  cached.zone = ZoneKey::current();
  cached.valid = true;
  return cached;
}

}  // namespace

std::string format_time_stamp(velmarch::MonotonicClock::wall_time t) {
  const auto since_epoch = t.time_since_epoch();
  const long long ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  int millis = static_cast<int>(ms_total % 1000);
  if (millis < 0) millis += 1000;  // readings before the epoch
  const auto seconds = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const SecondText& second = local_second(seconds);
  std::string out;
  out.reserve(second.length + 4);
  out.append(second.text, second.length);
  // ".mmm", cut where the 32 characters of the whole text end.
  const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
  const std::size_t room = second.length < 31 ? 31 - second.length : 0;
  out.append(fraction, room < 4 ? room : 4);
  return out;
}
