// The reverse tunnel client against the tunnel server stand-in: the REST
// API of a real web server, a real shell and Xvnc behind its streams,
// reconnection, and the bounds that keep one stream from holding the rest.
#include "RurarEzivudApp/remote/tunnel_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "logger/async_ostream_logger.h"
#include "logger/time_stamp.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/console/pty_session.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "RurarEzivudApp/web/web_server.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"
#include "tests/support/stalled_tcp_server.h"
#include "tests/support/test_process.h"
#include "tests/support/tunnel_fixture.h"
#include "tests/support/xvnc_server.h"

namespace tunnel_test {
namespace {

using test_support::eventually;
using namespace std::chrono_literals;
using rurarezivud::TunnelClient;

// A new clock the test moves; it lives as long as the process, since the
// threads that wait on it (pumps, a web server's) may outlast their owner.
test_support::ManualClock& test_clock() {
  static auto* const clocks = new std::vector<test_support::ManualClock*>;
  return *clocks->emplace_back(new test_support::ManualClock);
}

const std::string K_GET_PACKAGES = "GET /api/packages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::size_t entries_of(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t threads() { return entries_of("/proc/self/task"); }

// Whether a TCP connect towards port `port` waits for an answer (SYN_SENT)
// on a socket of this network namespace other than the descriptors `others`.
bool connect_hangs_towards(std::uint16_t port, const std::vector<int>& others) {
  std::set<std::string> skipped;
  for (int fd : others) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) skipped.insert(std::to_string(st.st_ino));
  }
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0 &&
        skipped.count(inode) == 0) {
      return true;
    }
  }
  return false;
}

// The shell's process id, asked through the stream.
pid_t shell_pid(TunnelServer& server, int id) {
  // The marker is in the output only, not in the echo of the command.
  if (!server.data(id, keys("echo pid=$$=$((1+1))\n"))) return -1;
  const std::string out = server.read_terminal_until(id, "=2\r\n").terminal;
  const std::size_t at = out.rfind("pid=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 4);
}


class TunnelClientTest : public package_test::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    // Stopped, so that the package list stays the same from one request to the next.
    ASSERT_TRUE(install("good", "web", "1.0", false).ok);
    ASSERT_TRUE(service().stop("web").ok);
    updates_ = std::make_unique<rurarezivud::PackageUpdates>(dir_ + "/downloads", registry_, service());
    web_ = std::make_unique<rurarezivud::WebServer>("127.0.0.1", 0, rurarezivud::WebServer::Limits{}, web_clock());
    ASSERT_TRUE(rurarezivud::RestRoutes({service(), settings_, registry_, *updates_})
                    .start_web_server(*web_, log_, std::cerr)
                    .ok());
    ASSERT_TRUE(server_.ready()) << server_.log();
  }
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    web_.reset();
    updates_.reset();
    PackageFixture::TearDown();
  }

  // The clock of the web server the client's streams reach.
  virtual const velmarch::MonotonicClock& web_clock() const { return velmarch::MonotonicClock::steady(); }

  // Starts a client of the stand-in and waits for its registration.
  void start_client(std::uint16_t vnc_port = 1, const std::string& name = "device-7",
                    const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady()) {
    client_ = std::make_unique<TunnelClient>(server_.address(), name, web_->port(), vnc_port, clock);
    client_->start();
    ASSERT_EQ(server_.registrations(1).size(), 1u) << server_.log();
  }

  std::string direct(const std::string& request) { return http_exchange(web_->port(), request); }

  // An HTTP exchange on a stream opened through the control channel.
  std::string tunnelled(const std::string& request, int id = -1) {
    const int stream = server_.open("http", id);
    if (stream < 0 || !server_.data(stream, request)) return "";
    return server_.read_until_closed(stream).data;
  }

  velmarch::config::JsonConfigCodec codec_;
  velmarch::config::ConfigStore<8192> settings_{rurarezivud::config::K_ALL_FIELDS, codec_, ""};
  const velmarch::MonotonicClock& clock_ = velmarch::MonotonicClock::steady();
  AsyncOstreamLogger log_{"tunnel_test", clock_, std::cerr};
  rurarezivud::RegistryClient registry_{"http://127.0.0.1:9"};
  std::unique_ptr<rurarezivud::PackageUpdates> updates_;
  std::unique_ptr<rurarezivud::WebServer> web_;
  TunnelServer server_;
  std::unique_ptr<TunnelClient> client_;
};

TEST_F(TunnelClientTest, RegistersWithItsNameInTheFirstFrame) {
  start_client(1, "site \"7\"");
  const Value first = server_.registrations(1).at(0);
  EXPECT_EQ(first.at("name").as_string(""), "site \"7\"");
  EXPECT_EQ(first.at("first_bytes").as_string(""), "01" "00000000" "00000008" + to_hex("site \"7\""));
  // The client counts itself connected only after its REGISTER has gone
  // out, so the server may have read it first.
  EXPECT_TRUE(eventually([&] { return client_->connected(); }));
}

TEST_F(TunnelClientTest, ATunnelledGetApiPackagesIsByteForByteTheDirectReply) {
  start_client();
  const std::string expected = direct(K_GET_PACKAGES);
  ASSERT_NE(expected.find("\"name\":\"web\""), std::string::npos) << expected;
  // Through a relayed connection, as a browser behind the server sees it,
  // and on a stream driven frame by frame.
  EXPECT_EQ(http_exchange(server_.port("http"), K_GET_PACKAGES), expected);
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), expected);
}

TEST_F(TunnelClientTest, ARequestSplitOverManyFramesAndALargeReplyPassWhole) {
  start_client();
  // Each byte of the request in a DATA frame of its own.
  const int id = server_.open("http");
  for (char c : K_GET_PACKAGES) ASSERT_TRUE(server_.data(id, std::string(1, c)));
  EXPECT_EQ(server_.read_until_closed(id).data, direct(K_GET_PACKAGES));

  // A reply of about 1 MiB comes back whole, in frames of at most 32 KiB,
  // through a relayed connection and on a stream driven frame by frame.
  const std::string body = R"({"command":"head -c 1000000 /dev/zero | tr '\\0' x"})";
  const std::string exec = "POST /api/console/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string reply = http_exchange(server_.port("http"), exec);
  EXPECT_NE(reply.find(std::string(1000000, 'x')), std::string::npos) << reply.size();
  EXPECT_NE(reply.find("\"exit_code\":0"), std::string::npos);
  const int large = server_.open("http");
  ASSERT_TRUE(server_.data(large, exec));
  const auto framed = server_.read_until_closed(large);
  EXPECT_EQ(framed.closes, 1);
  EXPECT_NE(framed.data.find(std::string(1000000, 'x')), std::string::npos) << framed.data.size();
  EXPECT_GT(framed.largest_data, 0u);
  EXPECT_LE(framed.largest_data, 32768u);
}

TEST_F(TunnelClientTest, StreamsOpenAtOnceEachGetTheirWholeReplyAndOneClose) {
  start_client();
  const std::string expected = direct(K_GET_PACKAGES);
  const std::string body = R"({"command":"head -c 1000000 /dev/zero | tr '\\0' y"})";
  const std::string exec = "POST /api/console/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  // Every stream is open before any request goes out; the large reply is
  // pumped beside the small ones.
  std::vector<int> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(server_.open("http"));
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    ASSERT_GE(*it, 0);
    ASSERT_TRUE(server_.data(*it, *it == ids[2] ? exec : K_GET_PACKAGES));
  }
  for (int id : ids) {
    const auto reply = server_.read_until_closed(id);
    EXPECT_EQ(reply.closes, 1) << id;
    if (id == ids[2]) {
      EXPECT_NE(reply.data.find(std::string(1000000, 'y')), std::string::npos) << reply.data.size();
    } else {
      EXPECT_EQ(reply.data, expected) << id;
    }
  }
  EXPECT_TRUE(eventually([&] { return client_->live_pumps() == 0; }));
}

TEST_F(TunnelClientTest, AConsoleStreamRunsEchoHiInARealShell) {
  start_client();
  const int id = server_.open("console");
  // The marker is in the output only, not in the echo of the command line.
  ASSERT_TRUE(server_.data(id, keys("echo hi; echo =$((1+1))\n")));
  const std::string out = server_.read_terminal_until(id, "=2\r\n").terminal;
  EXPECT_NE(out.find("hi\r\n=2\r\n"), std::string::npos) << out;
  ASSERT_TRUE(server_.data(id, keys("echo $TERM\n")));
  EXPECT_TRUE(server_.read_terminal_until(id, "\r\nxterm-256color\r\n").met);

  // Through a relayed connection: keystrokes in, the shell's output back.
  const int fd = connect_loopback(server_.port("console"));
  ASSERT_TRUE(send_all(fd, "echo relayed-$((6*7))\n"));
  EXPECT_NE(read_until_text(fd, "relayed-42\r\n").find("relayed-42\r\n"), std::string::npos);
  ::close(fd);
}

TEST_F(TunnelClientTest, ResizeSubFramesSetTheWindowWholeOrSplit) {
  start_client();
  const std::string resize = sub_frame(2, std::string("\x00\x78\x00\x28", 4));  // 120 x 40
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    const char* size;
  };
  const std::vector<Case> cases = {
      {"starts at 80 x 24", {}, "24 80"},
      {"one frame", {resize}, "40 120"},
      {"split over two frames", {resize.substr(0, 3), resize.substr(3)}, "40 120"},
      {"three bytes are ignored", {sub_frame(2, std::string("\x00\x50\x00", 3))}, "24 80"},
      {"unknown types are ignored", {sub_frame(9, "xx") + keys("")}, "24 80"},
  };
  for (const Case& c : cases) {
    const int id = server_.open("console");
    for (const std::string& payload : c.payloads) ASSERT_TRUE(server_.data(id, payload));
    // Several sub-frames in one DATA frame.
    ASSERT_TRUE(server_.data(id, keys("stty size") + keys("; echo =$((1+1))end\n")));
    const std::string out = server_.read_terminal_until(id, "=2end\r\n").terminal;
    EXPECT_NE(out.find(std::string(c.size) + "\r\n=2end"), std::string::npos) << c.what << ": " << out;
    ASSERT_TRUE(server_.close(id));
  }
}

TEST_F(TunnelClientTest, TheServersCloseEndsTheShellAndIsAnswered) {
  start_client();
  const int id = server_.open("console");
  const pid_t shell = shell_pid(server_, id);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(server_.close(id));
  const auto state = server_.read_until_closed(id);
  EXPECT_EQ(state.closes, 1);
  EXPECT_TRUE(eventually([&] { return test_support::process_gone(shell); }));
  // A shell that ends by itself closes its stream too.
  const int other = server_.open("console");
  ASSERT_TRUE(server_.data(other, keys("exit\n")));
  EXPECT_EQ(server_.read_until_closed(other).closes, 1);
  EXPECT_TRUE(eventually([&] { return client_->live_pumps() == 0; }));
}

TEST_F(TunnelClientTest, AVncStreamGetsTheRfbVersionFromXvnc) {
  test_support::XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  start_client(xvnc.port());
  const int id = server_.open("vnc");
  EXPECT_EQ(server_.read(id, {{"bytes", 12}}).data.substr(0, 12), "RFB 003.008\n");
  // The handshake goes on: version, then the security types.
  ASSERT_TRUE(server_.data(id, "RFB 003.008\n"));
  const std::string data = server_.read(id, {{"bytes", 14}}).data;
  ASSERT_GE(data.size(), 14u);
  EXPECT_EQ(data.substr(12, 2), std::string("\x01\x01", 2)) << "one security type: None";
  // The relayed way, as the server's VNC view would use it.
  const int fd = connect_loopback(server_.port("vnc"));
  EXPECT_EQ(read_until_text(fd, "\n"), "RFB 003.008\n");
  ::close(fd);
}

TEST_F(TunnelClientTest, StreamsThatCannotBeOpenedAreClosedAtOnce) {
  start_client(test_support::free_port());
  for (const char* target : {"ssh", "", "HTTP", "vnc"}) {
    const int id = server_.open(target);
    const auto state = server_.read_until_closed(id);
    EXPECT_EQ(state.closes, 1) << target;
    EXPECT_EQ(state.data, "") << target;
  }
  // DATA and CLOSE for ids that are not open change nothing.
  ASSERT_TRUE(server_.data(999, "stray"));
  ASSERT_TRUE(server_.close(998));
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  EXPECT_EQ(server_.registrations(1).size(), 1u);
}

TEST_F(TunnelClientTest, AnOpenForALiveIdEndsTheOldStreamFirst) {
  start_client();
  const int id = server_.open("console", 5);
  const pid_t shell = shell_pid(server_, id);
  ASSERT_GT(shell, 0);
  // Reused for an HTTP stream: the shell ends and no CLOSE is sent for the
  // old stream, which the server would read as the new one's.
  EXPECT_EQ(tunnelled(K_GET_PACKAGES, 5), direct(K_GET_PACKAGES));
  EXPECT_TRUE(eventually([&] { return test_support::process_gone(shell); }));
  EXPECT_EQ(server_.read(5).closes, 1);
}

TEST_F(TunnelClientTest, TheLinkDroppedByTheServerIsDialledAgainAndRegistersAgain) {
  start_client();
  const int id = server_.open("console");
  const pid_t shell = shell_pid(server_, id);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(server_.drop());
  const Value::Array registrations = server_.registrations(2);
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations.at(1).at("name").as_string(""), "device-7");
  // The streams of the old connection ended with it.
  EXPECT_TRUE(eventually([&] { return test_support::process_gone(shell); }));
  const Value::Array times = server_.request({{"op", "wait_registrations"}, {"count", 2}}).at("times").as_array();
  EXPECT_GE(times.at(1).as_double(0) - times.at(0).as_double(0), 4.5) << "the pause between attempts";
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
}

// The shells of a dropped link end beside the next connection, not before
// it. A quarter of them ignore the hang-up, so each of those holds its end
// for the whole grace period: one after another they would take longer
// than the server waits for the second registration.
TEST_F(TunnelClientTest, ALinkDroppedWithManyConsolesIsDialledAgainWithoutWaitingForTheirShells) {
  constexpr int K_CONSOLES = 300;
  constexpr int K_IGNORING_EVERY = 4;
  static_assert(K_CONSOLES / K_IGNORING_EVERY * rurarezivud::PtySession::K_HANGUP_GRACE > 2 * test_support::K_PATIENCE);
  start_client();
  std::vector<pid_t> shells;
  for (int i = 0; i < K_CONSOLES; ++i) {
    const int id = server_.open("console");
    ASSERT_GE(id, 0);
    const std::string trap = i % K_IGNORING_EVERY == 0 ? "trap '' HUP; " : "";
    ASSERT_TRUE(server_.data(id, keys(trap + "echo pid=$$=$((1+1))\n")));
    const std::string out = server_.read_terminal_until(id, "=2\r\n").terminal;
    const std::size_t at = out.rfind("pid=");
    ASSERT_NE(at, std::string::npos) << i << ": " << out;
    shells.push_back(std::atoi(out.c_str() + at + 4));
    ASSERT_GT(shells.back(), 0);
  }
  ASSERT_TRUE(server_.drop());
  EXPECT_EQ(server_.registrations(2).size(), 2u) << "dialled again while the old shells end";
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  for (const pid_t shell : shells) EXPECT_TRUE(eventually([&] { return test_support::process_gone(shell); })) << shell;
  EXPECT_TRUE(eventually([&] { return client_->live_pumps() == 0; }));
}

TEST_F(TunnelClientTest, PayloadsUpToFourMiBPassAndALargerOneDropsTheLink) {
  start_client();
  // Exactly 4 MiB, for a stream that is not open: read and dropped.
  ASSERT_TRUE(server_.fill(4242, 4194304));
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  EXPECT_TRUE(server_.connected());

  std::string header = {3, 0, 0, 0, 1, 0, 0x40, 0, 1};  // DATA, 4,194,305 bytes announced
  ASSERT_TRUE(server_.raw(header));
  EXPECT_EQ(server_.registrations(2).size(), 2u) << "dialled again";
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
}

TEST_F(TunnelClientTest, ASubFrameOverFourMiBClosesOnlyItsStream) {
  start_client();
  const int id = server_.open("console");
  const pid_t shell = shell_pid(server_, id);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(server_.data(id, std::string("\x01\x00\x40\x00\x01", 5)));
  EXPECT_EQ(server_.read_until_closed(id).closes, 1);
  EXPECT_TRUE(eventually([&] { return test_support::process_gone(shell); }));
  EXPECT_TRUE(server_.connected());
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
}

// One stream whose local side takes nothing: a socket's after the write
// limit, a terminal's past its input bound, it is closed, and a second
// stream is served all along.
struct StalledCase {
  const char* name;
  bool console;
  friend void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.name; }
};

class StalledLocalSide : public TunnelClientTest, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledLocalSide, DoesNotStallASecondStream) {
  test_support::StalledTcpServer silent;
  start_client(silent.port());
  int stalled;
  if (GetParam().console) {
    stalled = server_.open("console");
    // A shell busy with a command reads no keyboard input; on a raw terminal
    // (a canonical one drops what overflows its line) the input fills up.
    ASSERT_TRUE(server_.data(stalled, keys("stty raw -echo; echo =$((1+1)); sleep 600\n")));
    ASSERT_TRUE(server_.read_terminal_until(stalled, "=2").met);
    // Input waits for the shell up to a bound; past it the stream is closed.
    ASSERT_TRUE(server_.data(stalled, keys(std::string(1 << 20, 'k'))));
    ASSERT_TRUE(server_.data(stalled, keys(std::string(1 << 20, 'k'))));
  } else {
    stalled = server_.open("vnc");
    ASSERT_TRUE(server_.fill(stalled, 24 << 20));
  }
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  EXPECT_EQ(server_.read_until_closed(stalled).closes, 1);
  EXPECT_TRUE(server_.connected());
  EXPECT_EQ(server_.registrations(1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StalledLocalSide,
                         ::testing::Values(StalledCase{"socket", false}, StalledCase{"terminal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shell busy with a command takes no keyboard input for as long as that
// runs; a paste meanwhile waits for it, and none of it is lost.
TEST_F(TunnelClientTest, APasteWaitsForABusyShell) {
  test_support::ManualClock& clock = test_clock();
  start_client(1, "device-7", clock);
  const std::string gate = "/tmp/tunnel-paste-gate";
  ::unlink(gate.c_str());
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const int id = server_.open("console");
  ASSERT_TRUE(server_.data(id, keys("echo busy=$((1+1)); head -c1 " + gate + " >/dev/null; echo AFTER=$((2+2))\n")));
  ASSERT_TRUE(server_.read_terminal_until(id, "busy=2").met);
  std::string paste;
  while (paste.size() < 64 * 1024) paste += ": " + std::string(60, 'p') + "\n";
  paste += "echo PASTED=$((3+4))\n";
  ASSERT_TRUE(server_.data(id, keys(paste)));
  // Longer than a local socket may take nothing: the rule that closes such a
  // socket's stream would have closed this one by the time a later stream
  // has been served on the same connection.
  clock.advance(TunnelClient::K_LOCAL_WRITE_TIMEOUT + 2s);
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  EXPECT_FALSE(server_.read(id).closed);
  // The shell's head opens the gate for reading; then it can be let through.
  int release = -1;
  ASSERT_TRUE(eventually([&] { return (release = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  EXPECT_EQ(::write(release, "x", 1), 1);
  ::close(release);
  const auto state = server_.read_terminal_until(id, "PASTED=7");
  EXPECT_TRUE(state.met) << state.terminal.size();
  EXPECT_NE(state.terminal.find("AFTER=4"), std::string::npos);
  EXPECT_FALSE(state.closed);
  ::unlink(gate.c_str());
}

// Terminal streams each sent most of a 4 MiB sub-frame: the connection
// holds at most 16 MiB of them, closing a stream holding most beyond; the
// others complete their sub-frames and work on.
TEST_F(TunnelClientTest, IncompleteSubFramesAreBoundedPerConnection) {
  start_client();
  // An ignored sub-frame type, so that completing it types nothing.
  constexpr std::size_t K_PAYLOAD = rurarezivud::tunnel::K_MAX_PAYLOAD;
  std::string most("\x09\x00\x40\x00\x00", 5);        // 4 MiB announced
  most += std::string(K_PAYLOAD - most.size(), 'p');  // 5 bytes short of it
  constexpr std::size_t K_STREAMS = 5;
  static_assert(K_STREAMS * K_PAYLOAD > TunnelClient::K_MAX_PARTIAL_SUB_FRAME_BYTES);
  static_assert((K_STREAMS - 1) * K_PAYLOAD <= TunnelClient::K_MAX_PARTIAL_SUB_FRAME_BYTES);
  std::vector<int> ids;
  for (std::size_t i = 0; i < K_STREAMS; ++i) {
    ids.push_back(server_.open("console"));
    ASSERT_TRUE(server_.data(ids.back(), most));
  }
  const auto closed = [&] {
    std::size_t n = 0;
    for (int id : ids) n += server_.read(id).closed;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closed() == 1; }));
  for (int id : ids) {
    if (server_.read(id).closed) continue;
    ASSERT_TRUE(server_.data(id, std::string(5, 'p') + keys("echo ok=$((1+1))\n")));
    EXPECT_TRUE(server_.read_terminal_until(id, "ok=2").met) << id;
  }
  EXPECT_EQ(closed(), 1u);
  EXPECT_TRUE(server_.connected());
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
}

// The web server's idle threads end when the test moves its clock on.
class TunnelClientOnAWebServerClock : public TunnelClientTest {
 protected:
  const velmarch::MonotonicClock& web_clock() const override { return web_clock_; }
  // Moves the web server's time past its idle threads' keep; the threads of
  // this process once they have ended.
  // The clock moves on each time round, so that a thread that went idle
  // after one move ends at the next.
  std::size_t threads_after_idle_keep() {
    eventually([&] {
      web_clock_.advance(rurarezivud::WebServer::K_IDLE_THREAD_KEEP + 1s);
      return web_->idle_threads() == 0;
    });
    return threads();
  }

  test_support::ManualClock& web_clock_ = test_clock();
};

TEST_F(TunnelClientOnAWebServerClock, AHundredStreamsOpenedAndClosedLeaveNothingBehind) {
  start_client();
  // Warm up what the first streams create once (the web server's threads),
  // and let its idle ones end.
  EXPECT_EQ(tunnelled(K_GET_PACKAGES), direct(K_GET_PACKAGES));
  ASSERT_TRUE(eventually([&] { return client_->live_pumps() == 0; }));
  const std::size_t thread_count = threads_after_idle_keep();
  ASSERT_EQ(web_->idle_threads(), 0u);
  const std::size_t fds = open_descriptors();

  std::vector<int> shells;
  for (int i = 0; i < 100; ++i) {
    switch (i % 4) {
      case 0:  // closed by the web server after its reply
        EXPECT_NE(tunnelled(K_GET_PACKAGES).find("200 OK"), std::string::npos) << i;
        break;
      case 1: {  // closed by the server before any request
        const int id = server_.open("http");
        ASSERT_TRUE(server_.close(id));
        EXPECT_EQ(server_.read_until_closed(id).closes, 1) << i;
        break;
      }
      case 2: {  // a shell closed by the server
        const int id = server_.open("console");
        ASSERT_TRUE(server_.data(id, keys("echo o$((1))k\n")));
        ASSERT_TRUE(server_.read_terminal_until(id, "o1k\r\n").met);
        ASSERT_TRUE(server_.close(id));
        EXPECT_EQ(server_.read_until_closed(id).closes, 1) << i;
        break;
      }
      default:  // a shell that exits
        shells.push_back(server_.open("console"));
        ASSERT_TRUE(server_.data(shells.back(), keys("exit\n")));
        break;
    }
  }
  for (int id : shells) EXPECT_EQ(server_.read_until_closed(id).closes, 1) << id;
  EXPECT_TRUE(eventually([&] { return client_->live_pumps() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; })) << open_descriptors() << " > " << fds;
  EXPECT_TRUE(eventually([&] { return threads_after_idle_keep() <= thread_count; }))
      << threads() << " > " << thread_count;
}

TEST_F(TunnelClientTest, StopEndsTheConnectionItsStreamsAndItsPumps) {
  start_client();
  const int shell_id = server_.open("console");
  const pid_t shell = shell_pid(server_, shell_id);
  ASSERT_GT(shell, 0);
  const int http = server_.open("http");  // the web server waits for its request
  // The terminal's output and input pumps, and the http stream's.
  ASSERT_TRUE(eventually([&] { return client_->live_pumps() == 3; }));
  client_->stop();
  EXPECT_EQ(client_->live_pumps(), 0u);
  EXPECT_FALSE(client_->running());
  EXPECT_TRUE(test_support::process_gone(shell));
  EXPECT_TRUE(eventually([&] { return !server_.connected(); }));
  // No CLOSE goes out on a connection that is being ended.
  EXPECT_EQ(server_.read(http).closes, 0);
  client_->stop();
}

// A stop that waited out the pause or the connect would take nearly all of
// it, as it comes at the pause's or the connect's start: it must take well
// under half, many times what a stop takes.
TEST_F(TunnelClientTest, StopDuringThePauseOrAHangingConnectDoesNotWaitItOut) {
  // The link the server drops is followed by the pause between attempts,
  // which starts once the client has let the link go.
  start_client();
  ASSERT_TRUE(eventually([&] { return client_->connected(); }));
  ASSERT_TRUE(server_.drop());
  ASSERT_TRUE(eventually([&] { return !client_->connected(); }));
  auto begin = std::chrono::steady_clock::now();
  client_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, TunnelClient::K_RECONNECT_DELAY / 2);

  // A listener whose backlog is full leaves the connect hanging.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
  }
  ASSERT_FALSE(connect_hangs_towards(port, fillers));
  TunnelClient hanging("127.0.0.1:" + std::to_string(port), "x", web_->port(), 1);
  hanging.start();
  ASSERT_TRUE(eventually([&] { return connect_hangs_towards(port, fillers); }));
  begin = std::chrono::steady_clock::now();
  hanging.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, TunnelClient::K_CONNECT_TIMEOUT / 2);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(TunnelClientAddress, AnEmptyAddressStartsNothing) {
  const std::size_t before = threads();
  TunnelClient client("", "x", 7080, 5900);
  client.start();
  EXPECT_FALSE(client.running());
  EXPECT_EQ(threads(), before);
  client.stop();
}

TEST(TunnelClientAddress, SplitsAtTheLastColon) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Split>> cases = {
      {"127.0.0.1:9000", Split({"127.0.0.1", "9000"})},
      {"tunnel.example:443", Split({"tunnel.example", "443"})},
      {"[::1]:9000", Split({"[::1]", "9000"})},
      {"::1:9000", Split({"::1", "9000"})},
      {"host:", std::nullopt},
      {":9000", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(TunnelClient::split_host_port(address), expected) << address;
}

TEST(TunnelClientAddress, AddressesThatCannotBeUsedNeverConnect) {
  TunnelServer server;
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port("tunnel"));
  std::vector<std::unique_ptr<TunnelClient>> clients;
  test_support::ManualClock& clock = test_clock();
  const std::vector<std::string> unusable = {"127.0.0.1:", ":" + port, "127.0.0.1" + port, "[127.0.0.1]:" + port,
                                             "no-such-host.invalid:" + port};
  for (const std::string& address : unusable) {
    clients.push_back(std::make_unique<TunnelClient>(address, address, 7080, 5900, clock));
    clients.back()->start();
  }
  // The good one is dialled; the others never are, however often they retry.
  clients.push_back(std::make_unique<TunnelClient>("localhost:" + port, "good", 7080, 5900, clock));
  clients.back()->start();
  const Value::Array registrations = server.registrations(1);
  // Each unusable one pauses before its next attempt, and makes it once the
  // pause is over.
  ASSERT_TRUE(clock.await_wait_ending_after(clock.now(), unusable.size()));
  clock.advance(TunnelClient::K_RECONNECT_DELAY + 1s);
  ASSERT_TRUE(clock.await_wait_ending_after(clock.now() + TunnelClient::K_RECONNECT_DELAY / 2, unusable.size()));
  const Value reply = server.request({{"op", "state"}});
  EXPECT_EQ(reply.at("registrations").as_double(0), 1);
  EXPECT_EQ(registrations.at(0).at("name").as_string(""), "good");
}

}  // namespace
}  // namespace tunnel_test
