// Bodies of the node's own subscription and discovery messages, and the
// records a node describes itself with. Integers are little-endian; lengths
// and counts inside these bodies are u16.
//
// Identity-and-topic body (SUBSCRIBE_REQUEST, SUBSCRIBE_RESPONSE,
// UNSUBSCRIBE_REQUEST): the 204-byte identity, then the topic to the end.
//
// DISCOVERY_RESPONSE body: identity; u16 P + publications text; u16 R + roles
// text; record block; u16 S + subscriptions text; module block.
//   record block: u16 count, then per record u16+name, u32 domain, u8 kind,
//                 u16+note
//   module block: u16 count, then per module u32 address, u16+name,
//                 u16 topic count, per topic u16+topic
// A topic list is one line per topic joined by "\n"; a line is
//   name US description US kind US flag US params
// with params joined by RS, each as name GS description GS flag.
#pragma once

#include "framework/bus/wire/node_identity.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proto::bus {

enum class TopicKind : uint8_t {
  kEvent = 0,   // advertised, published
  kServed = 1,  // served request topic
};

struct TopicParam {
  std::string name;
  std::string description;
  bool flag = true;

  bool operator==(const TopicParam&) const = default;
};

struct TopicDescription {
  std::string name;  // topic, or pattern for a subscription
  std::string description;
  TopicKind kind = TopicKind::kEvent;
  std::vector<TopicParam> params;
  bool flag = false;

  bool operator==(const TopicDescription&) const = default;
};

// One domain the sending node reaches, or (kind K_CLAIM_RECORD_KIND) one
// address it is claiming for an in-process client, in `domain`.
struct DiscoveryRecord {
  std::string name;  // written empty
  uint32_t domain = 0;
  uint8_t kind = 0;  // routes are learned only from kind 1
  std::string note;  // "own domain", "forwarded" or "claiming"

  bool operator==(const DiscoveryRecord&) const = default;
};

// The kinds of record with which a node claims addresses (nodes that do
// not know them skip them): one naming an address being claimed for an
// in-process client, and the random token a node that has just taken its
// own address sends while it checks that no other node took it as well.
inline constexpr uint8_t K_CLAIM_RECORD_KIND = 2;
inline constexpr uint8_t K_CLAIM_TOKEN_RECORD_KIND = 3;

// One in-process client hosted by the sending node.
struct HostedModuleInfo {
  uint32_t address = 0;
  std::string name;
  std::vector<std::string> topics;  // without the client-name prefix

  bool operator==(const HostedModuleInfo&) const = default;
};

// A decoded DISCOVERY_RESPONSE body without its identity.
struct TopicsAndRoles {
  std::vector<TopicDescription> publications;
  std::vector<std::string> roles;
  std::vector<DiscoveryRecord> records;
  std::vector<TopicDescription> subscriptions;
  std::vector<HostedModuleInfo> hosted_modules;
  bool cut = false;  // entries were left out to stay within the reader's budget

  bool operator==(const TopicsAndRoles&) const = default;
};

inline constexpr size_t K_IDENTITY_SIZE = sizeof(NodeIdentity);
inline constexpr size_t K_MAX_BODY_TEXT = 0xFFFF;  // largest u16-framed text or count
inline constexpr size_t K_UNLIMITED_FOOTPRINT = static_cast<size_t>(-1);

// Bytes one decoded entry holds in memory: its record and its texts. The
// bounded reader and the device registry count with these.
size_t footprint(const std::string& text);
size_t footprint(const TopicDescription& topic);
size_t footprint(const DiscoveryRecord& record);
size_t footprint(const HostedModuleInfo& module);

// Writers. No u16 length or count is ever allowed to wrap: in a
// DISCOVERY_RESPONSE a line that would push its text past 65,535 bytes is
// left out whole; in the blocks a record, module or module topic holding a
// text of 65,536 bytes or more is left out whole, and a block or topic list
// keeps its first 65,535 entries.
std::vector<uint8_t> encode_identity_and_topic(const NodeIdentity& identity,
                                               std::string_view topic);
std::vector<uint8_t> encode_identity_topics_and_roles(
    const NodeIdentity& identity, const std::vector<TopicDescription>& publications,
    const std::vector<std::string>& roles, const std::vector<DiscoveryRecord>& records,
    const std::vector<TopicDescription>& subscriptions,
    const std::vector<HostedModuleInfo>& modules);
std::string encode_topic_description_line(const TopicDescription& topic);
// Lines of every topic joined by join_lines; no length bound.
std::string join_topic_descriptions(const std::vector<TopicDescription>& topics);
// The texts joined with "\n" (none after the last); no length bound.
std::string join_lines(const std::vector<std::string>& lines);
std::vector<uint8_t> encode_discovery_records(const std::vector<DiscoveryRecord>& records);
std::vector<uint8_t> encode_module_list(const std::vector<HostedModuleInfo>& modules);

// Readers: never read past the body, never throw on short input, and return
// what could be read. Bytes after the last section used are ignored.

// The first 204 bytes, or an all-zero identity for a shorter body.
NodeIdentity decode_identity(const std::vector<uint8_t>& body);
// Bytes 204 to the end; empty for a body of 204 bytes or fewer.
std::string decode_topic_after_identity(const std::vector<uint8_t>& body);
// Every section after the identity; a section cut short ends the reading
// of that section, and later sections are read from where it stopped.
// Entries are taken in body order while their footprints fit in `budget`
// bytes; the first one that does not ends the reading and sets `cut`.
TopicsAndRoles decode_topics_and_roles_after_identity(const std::vector<uint8_t>& body,
                                                      size_t budget = K_UNLIMITED_FOOTPRINT);
// The record / module block at `offset` of `data[0, size)`; `offset` is left
// where reading stopped.
std::vector<DiscoveryRecord> decode_discovery_records(const uint8_t* data, size_t size,
                                                      size_t& offset);
std::vector<HostedModuleInfo> decode_module_list(const uint8_t* data, size_t size,
                                                 size_t& offset);
// One description per line of split_lines, an empty line included.
std::vector<TopicDescription> split_topic_descriptions(std::string_view text);
// Pieces between "\n"s: none for an empty text; a trailing "\n" gives a last
// empty piece.
std::vector<std::string> split_lines(std::string_view text);
// One line; missing fields keep their defaults; a digit is true only as "1".
TopicDescription decode_topic_description_line(std::string_view line);

}  // namespace proto::bus
