// File access shared by the record files (sessions.log, crash.log, incident
// reports). Every descriptor is opened close-on-exec, so packages forked from
// other threads and re-executed images never inherit one.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace velmarch::detail {

// Keeps only the last `max_records` elements; 0 keeps all.
template <class T>
void keep_last(std::vector<T>& records, std::size_t max_records) {
  if (max_records != 0 && records.size() > max_records) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(max_records));
  }
}

// The text with every control byte (below 0x20, and 0x7F) written as a blank,
// so that outside text cannot start a line of its own in a record file.
std::string sanitize_record_text(std::string_view text);

// One "key=value" token of a record line; `begin` is its offset in the line.
struct FieldToken {
  std::size_t begin = 0;
  std::string_view key;    // before the first '='
  std::string_view value;  // after it
};

// The next token (text between runs of white space) at or after `pos` that
// holds a '=', with `pos` moved past it; tokens without '=' are passed over.
// Empty at the end of the line.
std::optional<FieldToken> next_field_token(std::string_view line, std::size_t& pos);

// Reads one record file through an input stream. A file that cannot be opened
// gives a stream that is at its end at once (`is_open()` false).
class RecordFileReader {
 public:
  explicit RecordFileReader(const std::string& path);
  ~RecordFileReader();
  RecordFileReader(const RecordFileReader&) = delete;
  RecordFileReader& operator=(const RecordFileReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::istream& stream() { return stream_; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    char data_[64 * 1024];
  };

  int fd_;
  std::unique_ptr<Buffer> buffer_;
  std::istream stream_;
};

// Appends `text` to the file with one write, creating it (mode 0644) when
// missing. False when the file cannot be opened or the write falls short.
bool append_to_file(const std::string& path, std::string_view text);

}  // namespace velmarch::detail
