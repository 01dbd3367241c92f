// Second process for the multicast tests: opens our transport on GROUP:PORT
// (keyed when KEYHEX, 64 hex digits, is given), prints "ready", and answers
// every datagram that starts with "PING" with "PONG" plus the rest, as one
// frame. Exits 0 after COUNT answers, 1 when none arrives for 10 s.
//   multicast_echo_peer GROUP PORT COUNT [KEYHEX]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libraries/interfaces/multicast/multicast_udp_interface.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  proto::interface::MulticastUdpInterface transport;
  if (argc > 4) {
    std::array<uint8_t, 32> key{};
    if (std::strlen(argv[4]) != 64) return 2;
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(std::stoul(std::string(argv[4] + 2 * i, 2), nullptr, 16));
    transport.set_encryption_key(key);
  }
  const int count = std::atoi(argv[3]);
  std::mutex mutex;
  std::condition_variable answered_cv;
  int answered = 0;
  auto token = transport.add_receive_callback([&](CustomSpan<uint8_t> data, size_t&) {
    if (data.size() < 4 || std::memcmp(data.data(), "PING", 4) != 0) return;
    static const uint8_t pong[4] = {'P', 'O', 'N', 'G'};
    transport.begin_frame();
    transport.write(CustomSpan<uint8_t>(pong, 4), std::chrono::seconds(1));
    transport.write(data.subspan(4), std::chrono::seconds(1));
    transport.end_frame();
    std::lock_guard<std::mutex> lock(mutex);
    ++answered;
    answered_cv.notify_all();
  });
  if (!transport.open_multicast(argv[1], uint16_t(std::atoi(argv[2])), "0.0.0.0")) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_lock<std::mutex> lock(mutex);
  for (int seen = 0; answered < count;) {
    if (!answered_cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered > seen; })) return 1;
    seen = answered;
  }
  lock.unlock();
  transport.close();
  return 0;
}
