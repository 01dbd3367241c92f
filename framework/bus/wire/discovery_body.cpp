#include "framework/bus/wire/discovery_body.h"

#include <algorithm>
#include <cstring>

#include "framework/text/split_text.h"

namespace proto::bus {

namespace {

constexpr char K_LINE = '\n';
constexpr char K_US = 0x1F;
constexpr char K_RS = 0x1E;
constexpr char K_GS = 0x1D;

bool fits_u16(size_t n) { return n <= K_MAX_BODY_TEXT; }

void put_u16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Overwrites the u16 at `at` (a count written before its entries).
void set_u16(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_u16(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Reads bounded by `size`; each leaves `offset` untouched when short.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t& offset;

  size_t remaining() const { return size - offset; }

  bool u16(uint16_t& value) {
    if (remaining() < 2) return false;
    value = static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
    offset += 2;
    return true;
  }

  bool u32(uint32_t& value) {
    if (remaining() < 4) return false;
    value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | data[offset + static_cast<size_t>(i)];
    offset += 4;
    return true;
  }

  bool u8(uint8_t& value) {
    if (remaining() < 1) return false;
    value = data[offset++];
    return true;
  }

  bool text(size_t length, std::string& out) {
    if (remaining() < length) return false;
    out.assign(reinterpret_cast<const char*>(data + offset), length);
    offset += length;
    return true;
  }
};

// What a bounded reader may still take; once an entry does not fit,
// nothing more is taken.
struct Budget {
  size_t left;
  bool cut = false;

  bool take(size_t bytes) {
    if (cut || bytes > left) {
      cut = true;
      return false;
    }
    left -= bytes;
    return true;
  }
};

// The pieces of `text` as the body's lists are cut: none for an empty text.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  return velmarch::split_text(text, separator, velmarch::SplitEnds::kNoneIfEmpty);
}

// Calls `take` with each piece of pieces(text, separator), in order, until
// it returns false.
template <typename Take>
void for_each_piece(std::string_view text, char separator, Take take) {
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      take(text.substr(start));
      return;
    }
    if (!take(text.substr(start, at - start))) return;
    start = at + 1;
  }
}

std::vector<TopicDescription> split_topics_within(std::string_view text, Budget& budget) {
  std::vector<TopicDescription> topics;
  for_each_piece(text, K_LINE, [&](std::string_view line) {
    TopicDescription topic = decode_topic_description_line(line);
    if (!budget.take(footprint(topic))) return false;
    topics.push_back(std::move(topic));
    return true;
  });
  return topics;
}

std::vector<std::string> split_lines_within(std::string_view text, Budget& budget) {
  std::vector<std::string> lines;
  for_each_piece(text, K_LINE, [&](std::string_view line) {
    if (!budget.take(sizeof(std::string) + line.size())) return false;
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<DiscoveryRecord> decode_records_within(const uint8_t* data, size_t size,
                                                   size_t& offset, Budget& budget) {
  std::vector<DiscoveryRecord> records;
  if (offset > size) return records;
  Reader in{data, size, offset};
  uint16_t count = 0;
  if (!in.u16(count)) return records;
  while (records.size() < count) {
    DiscoveryRecord r;
    uint16_t name_length = 0;
    uint16_t note_length = 0;
    if (!in.u16(name_length) || !in.text(name_length, r.name)) break;
    if (in.remaining() < 7) break;
    in.u32(r.domain);
    in.u8(r.kind);
    in.u16(note_length);
    if (!in.text(note_length, r.note)) break;
    if (!budget.take(footprint(r))) break;
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<HostedModuleInfo> decode_modules_within(const uint8_t* data, size_t size,
                                                    size_t& offset, Budget& budget) {
  std::vector<HostedModuleInfo> modules;
  if (offset > size) return modules;
  Reader in{data, size, offset};
  uint16_t count = 0;
  if (!in.u16(count)) return modules;
  while (modules.size() < count) {
    if (in.remaining() < 6) break;
    HostedModuleInfo m;
    uint16_t name_length = 0;
    in.u32(m.address);
    in.u16(name_length);
    if (!in.text(name_length, m.name)) break;
    if (!budget.take(footprint(m))) break;
    uint16_t topic_count = 0;
    if (!in.u16(topic_count)) {
      modules.push_back(std::move(m));
      break;
    }
    bool cut = false;
    for (uint16_t i = 0; i < topic_count; ++i) {
      uint16_t topic_length = 0;
      std::string topic;
      if (!in.u16(topic_length) || !in.text(topic_length, topic) ||
          !budget.take(footprint(topic))) {
        cut = true;
        break;
      }
      m.topics.push_back(std::move(topic));
    }
    modules.push_back(std::move(m));
    if (cut) break;
  }
  return modules;
}

// The lines joined with "\n", leaving out each line that would make the
// text longer than a u16 length can frame.
std::string join_bounded(const std::vector<std::string>& lines) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    const size_t added = line.size() + (first ? 0 : 1);
    if (out.size() + added > K_MAX_BODY_TEXT) continue;
    if (!first) out += K_LINE;
    out += line;
    first = false;
  }
  return out;
}

std::vector<std::string> topic_lines(const std::vector<TopicDescription>& topics) {
  std::vector<std::string> lines;
  lines.reserve(topics.size());
  for (const auto& t : topics) lines.push_back(encode_topic_description_line(t));
  return lines;
}

void append_section(std::vector<uint8_t>& body, size_t& at, const void* data, size_t size) {
  if (size != 0) std::memcpy(body.data() + at, data, size);
  at += size;
}

void append_u16_section(std::vector<uint8_t>& body, size_t& at, const std::string& text) {
  set_u16(body, at, text.size());
  at += 2;
  append_section(body, at, text.data(), text.size());
}

}  // namespace

std::vector<uint8_t> encode_identity_and_topic(const NodeIdentity& identity,
                                               std::string_view topic) {
  std::vector<uint8_t> body(K_IDENTITY_SIZE + topic.size(), 0);
  std::memcpy(body.data(), &identity, K_IDENTITY_SIZE);
  if (!topic.empty()) std::memcpy(body.data() + K_IDENTITY_SIZE, topic.data(), topic.size());
  return body;
}

std::vector<uint8_t> encode_identity_topics_and_roles(
    const NodeIdentity& identity, const std::vector<TopicDescription>& publications,
    const std::vector<std::string>& roles, const std::vector<DiscoveryRecord>& records,
    const std::vector<TopicDescription>& subscriptions,
    const std::vector<HostedModuleInfo>& modules) {
  const std::string publications_text = join_bounded(topic_lines(publications));
  const std::string roles_text = join_bounded(roles);
  const std::vector<uint8_t> record_block = encode_discovery_records(records);
  const std::string subscriptions_text = join_bounded(topic_lines(subscriptions));
  const std::vector<uint8_t> module_block = encode_module_list(modules);

  std::vector<uint8_t> body(K_IDENTITY_SIZE + 2 + publications_text.size() + 2 +
                                roles_text.size() + record_block.size() + 2 +
                                subscriptions_text.size() + module_block.size(),
                            0);
  size_t at = 0;
  append_section(body, at, &identity, K_IDENTITY_SIZE);
  append_u16_section(body, at, publications_text);
  append_u16_section(body, at, roles_text);
  append_section(body, at, record_block.data(), record_block.size());
  append_u16_section(body, at, subscriptions_text);
  append_section(body, at, module_block.data(), module_block.size());
  return body;
}

std::string encode_topic_description_line(const TopicDescription& topic) {
  std::string line;
  line += topic.name;
  line += K_US;
  line += topic.description;
  line += K_US;
  line += topic.kind == TopicKind::kServed ? '1' : '0';
  line += K_US;
  line += topic.flag ? '1' : '0';
  line += K_US;
  for (size_t i = 0; i < topic.params.size(); ++i) {
    const TopicParam& p = topic.params[i];
    if (i != 0) line += K_RS;
    line += p.name;
    line += K_GS;
    line += p.description;
    line += K_GS;
    line += p.flag ? '1' : '0';
  }
  return line;
}

std::string join_topic_descriptions(const std::vector<TopicDescription>& topics) {
  return join_lines(topic_lines(topics));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += K_LINE;
    out += lines[i];
  }
  return out;
}

std::vector<uint8_t> encode_discovery_records(const std::vector<DiscoveryRecord>& records) {
  std::vector<uint8_t> out;
  put_u16(out, 0);
  size_t count = 0;
  for (const auto& r : records) {
    if (count == K_MAX_BODY_TEXT) break;
    if (!fits_u16(r.name.size()) || !fits_u16(r.note.size())) continue;
    put_text(out, r.name);
    put_u32(out, r.domain);
    out.push_back(r.kind);
    put_text(out, r.note);
    ++count;
  }
  set_u16(out, 0, count);
  return out;
}

std::vector<uint8_t> encode_module_list(const std::vector<HostedModuleInfo>& modules) {
  std::vector<uint8_t> out;
  put_u16(out, 0);
  size_t count = 0;
  for (const auto& m : modules) {
    if (count == K_MAX_BODY_TEXT) break;
    if (!fits_u16(m.name.size())) continue;
    put_u32(out, m.address);
    put_text(out, m.name);
    const size_t topic_count_at = out.size();
    put_u16(out, 0);
    size_t topics = 0;
    for (const auto& t : m.topics) {
      if (topics == K_MAX_BODY_TEXT) break;
      if (!fits_u16(t.size())) continue;
      put_text(out, t);
      ++topics;
    }
    set_u16(out, topic_count_at, topics);
    ++count;
  }
  set_u16(out, 0, count);
  return out;
}

NodeIdentity decode_identity(const std::vector<uint8_t>& body) {
  NodeIdentity identity;
  if (body.size() >= K_IDENTITY_SIZE) std::memcpy(&identity, body.data(), K_IDENTITY_SIZE);
  return identity;
}

std::string decode_topic_after_identity(const std::vector<uint8_t>& body) {
  if (body.size() <= K_IDENTITY_SIZE) return {};
  return std::string(reinterpret_cast<const char*>(body.data()) + K_IDENTITY_SIZE,
                     body.size() - K_IDENTITY_SIZE);
}

size_t footprint(const std::string& text) { return sizeof(std::string) + text.size(); }

size_t footprint(const TopicDescription& topic) {
  size_t bytes = sizeof(TopicDescription) + topic.name.size() + topic.description.size();
  for (const TopicParam& p : topic.params) {
    bytes += sizeof(TopicParam) + p.name.size() + p.description.size();
  }
  return bytes;
}

size_t footprint(const DiscoveryRecord& record) {
  return sizeof(DiscoveryRecord) + record.name.size() + record.note.size();
}

size_t footprint(const HostedModuleInfo& module) {
  size_t bytes = sizeof(HostedModuleInfo) + module.name.size();
  for (const std::string& topic : module.topics) bytes += footprint(topic);
  return bytes;
}

TopicsAndRoles decode_topics_and_roles_after_identity(const std::vector<uint8_t>& body,
                                                      size_t budget) {
  TopicsAndRoles result;
  size_t offset = K_IDENTITY_SIZE;
  if (body.size() < K_IDENTITY_SIZE + 2) return result;
  Reader in{body.data(), body.size(), offset};
  Budget left{budget};

  uint16_t length = 0;
  std::string publications_text;
  in.u16(length);
  if (!in.text(length, publications_text)) return result;
  result.publications = split_topics_within(publications_text, left);

  std::string roles_text;
  if (!in.u16(length) || !in.text(length, roles_text)) {
    result.cut = left.cut;
    return result;
  }
  // Roles come before the records on the wire, and are taken in that order.
  result.roles = split_lines_within(roles_text, left);
  result.records = decode_records_within(body.data(), body.size(), offset, left);

  // A subscriptions length that runs past the end leaves the offset just
  // after the length field, where the module block is then looked for.
  std::string subscriptions_text;
  if (in.u16(length) && in.text(length, subscriptions_text)) {
    result.subscriptions = split_topics_within(subscriptions_text, left);
  }

  result.hosted_modules = decode_modules_within(body.data(), body.size(), offset, left);
  result.cut = left.cut;
  return result;
}

std::vector<DiscoveryRecord> decode_discovery_records(const uint8_t* data, size_t size,
                                                      size_t& offset) {
  Budget unlimited{K_UNLIMITED_FOOTPRINT};
  return decode_records_within(data, size, offset, unlimited);
}

std::vector<HostedModuleInfo> decode_module_list(const uint8_t* data, size_t size,
                                                 size_t& offset) {
  Budget unlimited{K_UNLIMITED_FOOTPRINT};
  return decode_modules_within(data, size, offset, unlimited);
}

std::vector<TopicDescription> split_topic_descriptions(std::string_view text) {
  std::vector<TopicDescription> topics;
  for (std::string_view line : pieces(text, K_LINE)) {
    topics.push_back(decode_topic_description_line(line));
  }
  return topics;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : pieces(text, K_LINE)) lines.emplace_back(line);
  return lines;
}

TopicDescription decode_topic_description_line(std::string_view line) {
  TopicDescription topic;
  const auto fields = pieces(line, K_US);
  if (fields.empty()) return topic;
  topic.name = fields[0];
  if (fields.size() < 2) return topic;
  topic.description = fields[1];
  if (fields.size() < 3) return topic;
  topic.kind = fields[2] == "1" ? TopicKind::kServed : TopicKind::kEvent;
  if (fields.size() < 4) return topic;
  topic.flag = fields[3] == "1";
  if (fields.size() < 5 || fields[4].empty()) return topic;
  for (std::string_view piece : pieces(fields[4], K_RS)) {
    const auto parts = pieces(piece, K_GS);
    TopicParam param;
    if (!parts.empty()) param.name = parts[0];
    if (parts.size() >= 2) param.description = parts[1];
    if (parts.size() >= 3) param.flag = parts[2] == "1";
    topic.params.push_back(std::move(param));
  }
  return topic;
}

}  // namespace proto::bus
