// Bus frames built and parsed per second for payloads of 0, 64, 1024 and
// 4096 bytes, and frames carried through a protocol endpoint's queue to its
// worker thread. Parsing a 4096-byte frame is compared with its floor, a
// plain memcpy of the frame plus CrcSoft over its checked bytes; the counter
// parse_over_floor is that ratio (goal: at most 2). A node's own 4096-byte
// frame coming back is timed as a stream and as a datagram drops it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/bus/bus_endpoint.h"
#include "proto/bus/bus_frame.h"
#include "proto/bus/message_type.h"
#include "proto/interface/interface.h"
#include "proto/interface/memory_interface.h"
#include "proto/rx_container.h"
#include "proto/tx_container.h"

namespace {

uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_endpoint_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_endpoint_tx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_floor[proto::K_FRAME_BUFFER_SIZE];

using Rx = proto::RxContainer<proto::bus::BusFrameFields<g_rx>, CrcSoft>;
using Tx = proto::TxContainer<proto::bus::BusFrameFields<g_tx>, CrcSoft>;
using Endpoint = proto::bus::BusEndpoint<g_endpoint_rx, g_endpoint_tx>;
using proto::bus::MessageType;

// A transport that takes every write and keeps nothing.
class DiscardInterface : public proto::interface::IInterface {
 public:
  DiscardInterface() : IInterface("Discard interface") {}
  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds) override {
    bytes_ += data.size();
    return true;
  }
  bool is_open() const override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  int read(uint8_t*, size_t) override { return -1; }
  size_t bytes_ = 0;
};

struct Message {
  MessageType type = MessageType::EVENT;
  uint8_t version = 2;
  uint32_t dest = 0xFFFFFFFF;
  proto::bus::BusOptStaging staging;
  std::vector<uint8_t> payload;

  explicit Message(size_t payload_size) : payload(payload_size) {
    for (size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<uint8_t>(i * 31);
    std::get<0>(staging) = uint16_t{0x1234};
    std::get<1>(staging) = uint32_t{7};
  }
  size_t send(Tx& tx) {
    return std::apply([&](auto... info) { return tx.send_packet(std::move(info)...); },
                      proto::bus::bus_frame_infos(type, version, dest, staging, payload.data(), payload.size()));
  }
};

// The bytes of one frame carrying `payload_size` bytes, sent from node 200.
std::vector<uint8_t> frame_bytes(size_t payload_size) {
  proto::interface::MemoryInterface wire;
  Tx tx;
  tx.set_interface(wire);
  tx.set_source_match_value(uint32_t{200});
  Message message(payload_size);
  message.send(tx);
  return wire.frames().at(0);
}

void BM_Build(benchmark::State& state) {
  DiscardInterface sink;
  Tx tx;
  tx.set_interface(sink);
  Message message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(message.send(tx));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes_));
}

void BM_Parse(benchmark::State& state) {
  const auto frame = frame_bytes(static_cast<size_t>(state.range(0)));
  Rx rx;
  size_t frames = 0;
  auto token = rx.add_receive_callback([&](Rx&) { ++frames; });
  size_t consumed = 0;
  for (auto _ : state) rx.fill(CustomSpan<uint8_t>(frame.data(), frame.size()), consumed);
  if (frames != static_cast<size_t>(state.iterations())) state.SkipWithError("frames were not delivered");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The floor of parsing: copy the frame and check it with CrcSoft.
uint32_t copy_and_check(CrcSoft& crc, const std::vector<uint8_t>& frame) {
  std::memcpy(g_floor, frame.data(), frame.size());
  benchmark::ClobberMemory();
  return crc.append(0, CustomSpan<uint8_t>(g_floor + 4, frame.size() - 6));
}

void BM_ParseFloor(benchmark::State& state) {
  const auto frame = frame_bytes(static_cast<size_t>(state.range(0)));
  CrcSoft crc;
  for (auto _ : state) benchmark::DoNotOptimize(copy_and_check(crc, frame));
  state.SetItemsProcessed(state.iterations());
}

// Parsing and its floor alternately over the 4096-byte frame.
void BM_ParseOverFloorRatio(benchmark::State& state) {
  const auto frame = frame_bytes(4096);
  Rx rx;
  auto token = rx.add_receive_callback([](Rx&) {});
  CrcSoft crc;
  size_t consumed = 0;
  std::chrono::nanoseconds parse_time{0};
  std::chrono::nanoseconds floor_time{0};
  constexpr int K_ROUNDS = 32;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < K_ROUNDS; ++i) rx.fill(CustomSpan<uint8_t>(frame.data(), frame.size()), consumed);
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < K_ROUNDS; ++i) benchmark::DoNotOptimize(copy_and_check(crc, frame));
    const auto t2 = std::chrono::steady_clock::now();
    parse_time += t1 - t0;
    floor_time += t2 - t1;
  }
  const double per = K_ROUNDS * static_cast<double>(state.iterations());
  state.counters["parse_ns"] = static_cast<double>(parse_time.count()) / per;
  state.counters["floor_ns"] = static_cast<double>(floor_time.count()) / per;
  state.counters["parse_over_floor"] = static_cast<double>(parse_time.count()) / static_cast<double>(floor_time.count());
}

// A 4096-byte frame the parser drops at SOURCE, its own frame coming back
// as it does over multicast: hunted through to its end as in a stream
// (argument 0), or ended with its datagram (argument 1).
void BM_DropOwnFrame(benchmark::State& state) {
  const auto frame = frame_bytes(4096);
  Rx rx;
  rx.set_source_match_value(uint32_t{200});
  auto token = rx.add_receive_callback([](Rx&) {});
  const bool datagram = state.range(0) != 0;
  const CustomSpan<uint8_t> bytes(frame.data(), frame.size());
  size_t consumed = 0;
  for (auto _ : state) {
    if (datagram) {
      rx.fill_datagram(bytes, consumed);
    } else {
      rx.fill(bytes, consumed);
    }
  }
  state.SetLabel(datagram ? "datagram" : "stream");
  state.SetItemsProcessed(state.iterations());
}

// Frames injected on this thread, parsed, queued and handed to the receive
// callback on the endpoint's worker; each iteration waits for its batch.
void BM_EndpointQueue(benchmark::State& state) {
  constexpr size_t K_BATCH = 64;
  const auto frame = frame_bytes(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < K_BATCH; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  proto::interface::MemoryInterface wire;
  Endpoint endpoint(false);
  std::mutex mutex;
  std::condition_variable cv;
  size_t delivered = 0;
  endpoint.set_receive_callback([&](Endpoint::NamedCopies&&) {
    std::lock_guard<std::mutex> lock(mutex);
    if (++delivered % K_BATCH == 0) cv.notify_all();
  });
  endpoint.set_interfaces(wire, wire);
  size_t target = 0;
  for (auto _ : state) {
    wire.inject(batch);
    target += K_BATCH;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return delivered >= target; });
  }
  endpoint.stop();
  state.SetItemsProcessed(static_cast<int64_t>(target));
}

BENCHMARK(BM_Build)->Arg(0)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Parse)->Arg(0)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ParseFloor)->Arg(4096);
BENCHMARK(BM_ParseOverFloorRatio)->MinTime(1.0);
BENCHMARK(BM_DropOwnFrame)->Arg(0)->Arg(1);
BENCHMARK(BM_EndpointQueue)->Arg(0)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
