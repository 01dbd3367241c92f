#include "framework/app/records/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "framework/system/files.h"

namespace velmarch::detail {

std::optional<FieldToken> next_field_token(std::string_view line, std::size_t& pos) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (pos < line.size()) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    const std::string_view token = line.substr(begin, pos - begin);
    const std::size_t eq = token.find('=');
    if (eq != std::string_view::npos) return FieldToken{begin, token.substr(0, eq), token.substr(eq + 1)};
  }
  return std::nullopt;
}

std::string sanitize_record_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

RecordFileReader::RecordFileReader(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      buffer_(std::make_unique<Buffer>(fd_)),
      stream_(buffer_.get()) {}

RecordFileReader::~RecordFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

RecordFileReader::Buffer::int_type RecordFileReader::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (fd_ < 0) return traits_type::eof();
  ssize_t n;
  do {
    n = ::read(fd_, data_, sizeof(data_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return traits_type::eof();
  setg(data_, data_, data_ + n);
  return traits_type::to_int_type(*gptr());
}

bool append_to_file(const std::string& path, std::string_view text) {
  UniqueFd fd = open_cloexec(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return false;
  const bool ok = write_all(fd.get(), text.data(), text.size());
  return ::close(fd.release()) == 0 && ok;
}


}  // namespace velmarch::detail
